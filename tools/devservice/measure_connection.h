#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "journal.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace nimbrel::devservice {

// The head of one HTTP/1.1 request.
struct RequestHead {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    std::string version;
    HeaderList headers;  // in the order received

    std::string header(const std::string& name) const;  // case-insensitive; empty when absent
    bool keep_alive() const;
    // The query parameter `name` (exact name), or empty.
    std::string param(const std::string& name) const;
};

enum class HeadResult { ok, closed, too_large, malformed };

// One accepted connection of a measurement port: blocking reads and writes over TLS (or plain TCP when no TLS
// context is given) with a read-ahead buffer shared by the head parser and the body readers.
class MeasureConnection {
  public:
    static constexpr size_t kMaxHead = 16 * 1024;

    explicit MeasureConnection(int fd) : fd_(fd) {}
    ~MeasureConnection();
    MeasureConnection(const MeasureConnection&) = delete;
    MeasureConnection& operator=(const MeasureConnection&) = delete;

    bool handshake(SSL_CTX* ctx);
    HeadResult read_head(RequestHead& head);

    // Reads and throws away a body of `length` bytes (or a chunked body when `chunked`), at most `stop_after`
    // bytes of it; adds to `received`. Pauses `drip_ms` between reads of `drip_bytes` when drip_bytes > 0.
    bool discard_body(bool chunked, uint64_t length, uint64_t stop_after, uint64_t& received, size_t drip_bytes = 0,
                      int drip_ms = 0);

    bool write_all(const void* data, size_t size);
    bool write_all(const std::string& s) { return write_all(s.data(), s.size()); }

    int fd() const { return fd_; }

  private:
    // Up to `max` bytes: first from the read-ahead buffer, then from the connection. 0 at EOF, <0 on failure.
    long read_some(char* out, size_t max);
    bool read_line(std::string& line, size_t max);
    bool discard_exact(uint64_t length, uint64_t& budget, uint64_t& received, size_t drip_bytes, int drip_ms);

    int fd_;
    SSL* ssl_ = nullptr;
    std::vector<char> pending_;
    size_t pending_pos_ = 0;
    std::vector<char> scratch_;
};

}  // namespace nimbrel::devservice
