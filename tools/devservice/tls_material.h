#pragma once

#include <filesystem>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace nimbrel::devservice {

// The CA and server certificate of one data folder. Made on first start and reused afterwards, so a client
// that trusts DIR/ca.pem keeps trusting the service across restarts.
struct TlsMaterial {
    std::filesystem::path ca_cert;      // DIR/ca.pem
    std::filesystem::path server_cert;  // DIR/server.pem (server certificate, then the CA)
    std::filesystem::path server_key;   // DIR/server.key (0600)
};

// Creates the files when any is missing; returns false with a message when that fails.
bool ensure_tls_material(const std::filesystem::path& dir, TlsMaterial& out, std::string& error);

// A TLS server context with the material loaded (TLS 1.2 and newer); null with `error` on failure.
SSL_CTX* create_server_context(const TlsMaterial& material, std::string& error);

}  // namespace nimbrel::devservice
