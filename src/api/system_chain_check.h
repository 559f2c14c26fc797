// Server certificate verification for OpenSSL contexts (the API client's and the measurement engine's) that asks
// the system's own chain engine when OpenSSL cannot build a chain to any root it loaded: Windows installs some
// roots only while its engine builds a chain, so a snapshot of its ROOT store lacks them on a fresh system.
// Verification is never switched off: a chain passes only when OpenSSL or the system trusts it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace nimbrel::api {

// The system's verdict on a server's chain (DER, the server's own certificate first) for the name `host` (empty
// when the caller checks the name itself); nullopt where the system has no engine of its own.
using SystemChainCheck =
    std::function<std::optional<bool>(const std::vector<std::string>& chain, const std::string& host)>;

// The platform's chain engine (platform::system_trusts_server_chain).
const SystemChainCheck& system_chain_check();

// Makes `ctx` verify servers with `verify_server_chain`; `check` must outlive the context.
void use_system_chain_check(SSL_CTX* ctx, const SystemChainCheck& check = system_chain_check());

// OpenSSL's verification of one chain, and the system's when OpenSSL could not reach a root: 1 when trusted,
// with the context's error cleared; 0 with OpenSSL's error otherwise.
int verify_server_chain(X509_STORE_CTX* store_ctx, const SystemChainCheck& check);

}  // namespace nimbrel::api
