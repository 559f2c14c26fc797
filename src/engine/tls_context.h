// The one TLS client context shared by every measurement connection.
#pragma once

#include <string>

struct ssl_ctx_st;

namespace nimbrel::engine {

// Verifies the peer's chain against the system's roots plus the PEM file of NBL_CA_BUNDLE, and (per
// connection) the host name or address. Verification cannot be switched off.
class TlsContext {
  public:
    TlsContext();
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* get() const { return ctx_; }
    // Empty when every trust source loaded; otherwise why one did not (connections still verify).
    const std::string& warning() const { return warning_; }

  private:
    ssl_ctx_st* ctx_ = nullptr;
    std::string warning_;
};

}  // namespace nimbrel::engine
