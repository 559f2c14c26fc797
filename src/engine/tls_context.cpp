#include "engine/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "api/system_chain_check.h"
#include "core/constants.h"
#include "platform/trust_store.h"

namespace nimbrel::engine {

namespace {

// Where the system keeps its roots in a store of its own (Windows), they are copied into OpenSSL's; elsewhere
// OpenSSL's default paths are the system's roots.
bool load_system_roots(SSL_CTX* ctx) {
    auto roots = platform::system_root_certificates();
    if (!roots) return SSL_CTX_set_default_verify_paths(ctx) == 1;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    size_t added = 0;
    for (const std::string& der : *roots) {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (cert && X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    return added > 0;
}

}  // namespace

TlsContext::TlsContext() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        warning_ = "TLS context could not be created";
        return;
    }
    SSL_CTX_set_app_data(ctx_, this);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A snapshot of the system's roots can lack one the system installs on demand: its own engine is asked then.
    api::use_system_chain_check(ctx_);
    if (!load_system_roots(ctx_)) warning_ = "system certificate store not loaded";
    std::string bundle = ca_bundle_path();
    if (!bundle.empty() && SSL_CTX_load_verify_locations(ctx_, bundle.c_str(), nullptr) != 1)
        warning_ = "NBL_CA_BUNDLE not loaded";
    ERR_clear_error();
    // Partial writes let an upload worker count and check its stop flag after every record instead of after
    // a whole 1 MiB slice; a retried write may then come from the same shared buffer at another address.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Until-close bodies end without close_notify on many servers.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // AES-128-GCM first (OpenSSL's own order puts AES-256 first): a quarter less CPU per byte for the same
    // protection, so a slow computer measures its line rather than its cipher. Servers pick from this order.
    SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:DEFAULT");
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, &TlsContext::on_new_session);
}

TlsContext::~TlsContext() {
    for (auto& [key, session] : sessions_)
        SSL_SESSION_free(session);
    SSL_CTX_free(ctx_);
}

namespace {

// The session key of a connection, set by `offer_session` before its handshake.
int key_index() {
    static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

void TlsContext::offer_session(SSL* ssl, const std::string& key) const {
    SSL_set_ex_data(ssl, key_index(), const_cast<std::string*>(&key));
    std::lock_guard lock(sessions_lock_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && SSL_SESSION_is_resumable(it->second)) SSL_set_session(ssl, it->second);
}

void TlsContext::remember_session(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(sessions_lock_);
    SSL_SESSION*& slot = sessions_[key];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
}

int TlsContext::on_new_session(SSL* ssl, SSL_SESSION* session) {
    // Called for verified handshakes only (a failed verification ends the handshake before any ticket).
    auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, key_index()));
    auto* self = static_cast<TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    if (!key || !self) return 0;
    self->remember_session(*key, session);
    return 1;  // the reference is kept
}

}  // namespace nimbrel::engine
