#include "engine/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/constants.h"

namespace nimbrel::engine {

TlsContext::TlsContext() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        warning_ = "TLS context could not be created";
        return;
    }
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx_) != 1) warning_ = "system certificate store not loaded";
    std::string bundle = ca_bundle_path();
    if (!bundle.empty() && SSL_CTX_load_verify_locations(ctx_, bundle.c_str(), nullptr) != 1)
        warning_ = "NBL_CA_BUNDLE not loaded";
    ERR_clear_error();
    // Partial writes let an upload worker count and check its stop flag after every record instead of after
    // a whole 1 MiB slice; a retried write may then come from the same shared buffer at another address.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Until-close bodies end without close_notify on many servers.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

}  // namespace nimbrel::engine
