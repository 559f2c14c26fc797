/*
 * Lets OpenSSL judge a server's chain first and passes only a failure to reach a root on to a
 * second judge. use_system_chain_check hangs verify_callback on a context together with the
 * address of the check, and each handshake then runs verify_server_chain with that check. The
 * chain goes to the check as DER strings with the expected name. The answer travels back both as
 * the return value and as the error kept in the store context, so the two must agree.
 */
#include "api/system_chain_check.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/trust_store.h"

namespace nimbrel::api {

namespace {

// Failures to reach a trusted root, the only ones another chain engine can mend. Any other (an expired or
// revoked certificate, a wrong name, a bad signature) stands.
bool no_path_to_root(int error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
           error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
}

// Encodes in two passes: a null output only measures, then the second call writes. That call moves
// `p` past the bytes written, so it gets a separate pointer. A certificate that cannot be encoded
// gives an empty string.
std::string der_of(X509* cert) {
    const int len = i2d_X509(cert, nullptr);
    if (len <= 0) return {};
    std::string der(static_cast<size_t>(len), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(cert, &p);
    return der;
}

// The name the handshake checks: a host name, else an IP address; empty when the caller checks it itself.
std::string expected_name(X509_STORE_CTX* store_ctx) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store_ctx);
    if (!param) return {};
    if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) return host;
    // A get1 function hands over an allocated string, which is freed below; the host above is only
    // borrowed. OPENSSL_free accepts null.
    char* ip = X509_VERIFY_PARAM_get1_ip_asc(param);
    std::string out = ip ? ip : "";
    OPENSSL_free(ip);
    return out;
}

int verify_callback(X509_STORE_CTX* store_ctx, void* arg) {
    return verify_server_chain(store_ctx, *static_cast<const SystemChainCheck*>(arg));
}

}  // namespace

const SystemChainCheck& system_chain_check() {
    static const SystemChainCheck check = [](const std::vector<std::string>& chain, const std::string& host) {
        return platform::system_trusts_server_chain(chain, host);
    };
    // The static lives until the program ends, which meets the lifetime rule of
    // use_system_chain_check for its default argument.
    return check;
}

void use_system_chain_check(SSL_CTX* ctx, const SystemChainCheck& check) {
    SSL_CTX_set_cert_verify_callback(ctx, &verify_callback, const_cast<SystemChainCheck*>(&check));
}

int verify_server_chain(X509_STORE_CTX* store_ctx, const SystemChainCheck& check) {
    if (X509_verify_cert(store_ctx) == 1) return 1;
    const int error = X509_STORE_CTX_get_error(store_ctx);
    X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
    if (!no_path_to_root(error) || !leaf || !check) return 0;
    std::vector<std::string> chain{der_of(leaf)};
    if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store_ctx)) {
        for (int i = 0; i < sk_X509_num(sent); ++i) {
            X509* cert = sk_X509_value(sent, i);
            // The server's list normally repeats its own certificate, so that one is skipped:
            // [leaf, intermediate] gives [leaf, intermediate], not the leaf twice.
            if (X509_cmp(cert, leaf) != 0) chain.push_back(der_of(cert));
        }
    }
    const std::optional<bool> trusted = check(chain, expected_name(store_ctx));
    if (!trusted || !*trusted) return 0;
    // The failed first attempt left its error here, and code asking for the verify result later
    // would still see it.
    X509_STORE_CTX_set_error(store_ctx, X509_V_OK);
    return 1;
}

}  // namespace nimbrel::api
