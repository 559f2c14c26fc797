// A strict, incremental HTTP/1.1 response parser that never copies body bytes out of the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbrel::engine {

struct HttpResponseHead {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;

    // First field of that name, compared without letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// Anything ambiguous is refused rather than guessed: a response a cache or proxy could read differently
// (conflicting lengths, an unknown transfer coding, folded lines) might make us count bytes that are not
// the body.
class HttpResponseParser {
  public:
    static constexpr size_t MAX_HEAD = 64 * 1024;  // all response heads together, interim ones included
    static constexpr size_t MAX_CHUNK_LINE = 4096;
    static constexpr size_t MAX_TRAILERS = 64 * 1024;

    enum class State { head, body, done, error };
    enum class Framing { none, length, chunked, until_close };

    // Takes `len` received bytes. Head bytes are consumed; the body payload found in them is moved to the
    // front of `data` and its size returned. Bytes after the end of the body are ignored.
    size_t feed(unsigned char* data, size_t len);
    // The peer closed the stream: ends a close-delimited body, is an error for a framed one.
    void finish();

    State state() const { return state_; }
    const std::string& error() const { return error_; }
    const HttpResponseHead& head() const { return head_; }
    Framing framing() const { return framing_; }
    // Upper bound for the next receive, so a body with a known length is not read past its end.
    size_t want(size_t cap) const;
    // Body bytes still due when the length is known; nullopt for chunked and close-delimited bodies.
    std::optional<uint64_t> body_remaining() const {
        if (state_ == State::body && framing_ == Framing::length) return remaining_;
        return std::nullopt;
    }

  private:
    size_t feed_head(unsigned char* data, size_t len);
    bool parse_head(std::string_view text);
    bool choose_framing();
    size_t feed_chunked(unsigned char* data, size_t pos, size_t len, size_t& out);
    void fail(std::string why);

    enum class Chunk { size, ext, size_lf, data, data_cr, data_lf, trailer_start, trailer, trailer_lf, end_lf };

    State state_ = State::head;
    Framing framing_ = Framing::none;
    std::string error_;
    HttpResponseHead head_;
    std::string head_buf_;
    size_t head_total_ = 0;
    uint64_t remaining_ = 0;  // length framing: body bytes still due; chunked: bytes left in this chunk
    Chunk chunk_ = Chunk::size;
    size_t line_len_ = 0;
    size_t trailer_len_ = 0;
    int size_digits_ = 0;
};

}  // namespace nimbrel::engine
