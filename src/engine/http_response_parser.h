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
    int minor_version = 1;  // HTTP/1.x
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
    // front of `data` and its size returned. Bytes after the end of the response are left unread and counted
    // in `excess`.
    size_t feed(unsigned char* data, size_t len);
    // The peer closed the stream: ends a close-delimited body, is an error for a framed one.
    void finish();

    State state() const { return state_; }
    const std::string& error() const { return error_; }
    const HttpResponseHead& head() const { return head_; }
    Framing framing() const { return framing_; }
    // Upper bound for the next receive, so a body with a known length is not read past its end.
    size_t want(size_t cap) const;
    // Bytes given to `feed` after the response ended.
    uint64_t excess() const { return excess_; }
    // The response ended by its own framing, the server lets the connection carry another request (HTTP/1.1
    // without "Connection: close", or HTTP/1.0 with "Connection: keep-alive"), and nothing followed it: a byte
    // after an answer would be read as the start of the next one.
    bool reusable() const;
    // Body bytes still due when the length is known; nullopt for chunked and close-delimited bodies.
    std::optional<uint64_t> body_remaining() const {
        if (state_ == State::body && framing_ == Framing::length) return remaining_;
        return std::nullopt;
    }

  private:
    size_t feed_head(unsigned char* data, size_t len);
    bool parse_head(std::string_view text);
    bool choose_framing();
    // One byte of chunk framing; false (and the error state) when it breaks the framing.
    bool chunk_byte(unsigned char c);
    bool fail(std::string why);

    // Where the body is: in payload (of the whole body, of one chunk, or up to the close), or in the framing
    // around a chunk's payload. The ext_ steps walk the chunk extensions byte by byte, so a line split across
    // receives anywhere, inside a quoted value too, reads as it would whole.
    enum class Step {
        payload,
        size,
        ext_before_semi,  // blanks after the size or an extension, before ';'
        ext_before_name,
        ext_name,
        ext_after_name,  // blanks after a name, before '=' or ';'
        ext_before_value,
        ext_token,
        ext_quoted,
        ext_quoted_pair,  // after a backslash inside the quotes
        ext_after_quoted,
        size_lf,
        data_cr,
        data_lf,
        trailer,
        trailer_lf,
        end_lf
    };

    State state_ = State::head;
    Framing framing_ = Framing::none;
    std::string error_;
    HttpResponseHead head_;
    std::string head_buf_;
    size_t head_total_ = 0;
    // Payload bytes still due in this run of payload: the body's, the chunk's, or without end up to the close.
    uint64_t remaining_ = 0;
    Step step_ = Step::payload;
    size_t line_len_ = 0;
    size_t trailer_len_ = 0;
    uint64_t excess_ = 0;
};

}  // namespace nimbrel::engine
