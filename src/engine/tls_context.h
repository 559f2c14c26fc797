// The one TLS client context shared by every measurement connection.
#pragma once

#include <map>
#include <mutex>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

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

    // A worker needs a new connection whenever the server does not keep the last one; resuming the last verified
    // session with the same host and port spares each of them the certificate chain. Sessions are offered only under
    // the key they were made for.
    void offer_session(ssl_st* ssl, const std::string& key) const;
    // Takes over the caller's reference to `session`.
    void remember_session(const std::string& key, ssl_session_st* session);

  private:
    static int on_new_session(ssl_st* ssl, ssl_session_st* session);

    ssl_ctx_st* ctx_ = nullptr;
    std::string warning_;
    mutable std::mutex sessions_lock_;
    std::map<std::string, ssl_session_st*> sessions_;
};

}  // namespace nimbrel::engine
