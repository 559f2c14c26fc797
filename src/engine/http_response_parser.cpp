/*
 * Turns received bytes into a response head and a run of payload, wherever the receives happen to
 * split them. feed picks the path: feed_head gathers head text for parse_head and choose_framing,
 * payload is shifted to the front of the caller's buffer, and chunk framing goes through
 * chunk_byte one byte at a time. The paths share remaining_ and step_, which keep the position
 * between calls. An error is final, as nothing moves state_ on from it. The caller has to report
 * the stream's end through finish, which is what completes a close-delimited body.
 */
#include "engine/http_response_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace nimbrel::engine {

namespace {

// Ceiling for a Content-Length and a chunk size alike; both are tested against it before the
// multiplication, so the 64-bit arithmetic cannot wrap.
constexpr uint64_t MAX_LENGTH = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

bool is_tchar(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}
// Refuses CR, LF and NUL with the other control bytes, which is how a stray CR or LF inside a
// header value or the reason is caught. Bytes from 0x80 up pass.
bool is_field_char(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}
bool is_ows(char c) {
    return c == ' ' || c == '\t';
}
// Inside a quoted string: anything visible but '"' and '\\', blanks, and obs-text.
bool is_qdtext(unsigned char c) {
    return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ows(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back()))
        s.remove_suffix(1);
    return s;
}

// Comma-separated list elements of every field of that name, trimmed.
std::vector<std::string> list_values(const HttpResponseHead& head, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : head.headers) {
        // Only the field's own name is folded, so callers must pass `name` in lower case.
        if (lower(k) != name) continue;
        std::string_view rest = v;
        for (;;) {
            auto comma = rest.find(',');
            // Empty elements are kept: an empty field value gives one empty string, not an empty
            // list. choose_framing needs that to refuse a blank Content-Length.
            out.emplace_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return out;
}

std::optional<uint64_t> parse_length(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Rearranged from v * 10 + d > MAX_LENGTH so that the test itself cannot overflow. With v
        // = 922337203685477580 the digit 7 still fits, giving exactly 2^63 - 1, and the digit 8 is
        // refused.
        if (v > (MAX_LENGTH - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
    std::string want = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == want) return v;
    return std::nullopt;
}

// Returns false in every case, so a bool step can report and leave in one statement; feed_head
// ignores the result and feed sees the error in state_.
bool HttpResponseParser::fail(std::string why) {
    state_ = State::error;
    error_ = std::move(why);
    return false;
}

size_t HttpResponseParser::want(size_t cap) const {
    // remaining_ is above 0 here, since choose_framing turns a zero length into Framing::none.
    // With 1000 bytes due and a cap of 65536 the answer is 1000.
    if (state_ == State::body && framing_ == Framing::length)
        return static_cast<size_t>(std::min<uint64_t>(cap, remaining_));
    return cap;
}

bool HttpResponseParser::reusable() const {
    if (state_ != State::done || excess_ != 0 || framing_ == Framing::until_close) return false;
    bool close = false, keep_alive = false;
    for (const auto& token : list_values(head_, "connection")) {
        close |= lower(token) == "close";
        keep_alive |= lower(token) == "keep-alive";
    }
    // "close" wins when both tokens are present. Without either, HTTP/1.1 stays open and HTTP/1.0
    // does not.
    return !close && (head_.minor_version >= 1 || keep_alive);
}

// `pos` is the read position and `out` the end of the payload gathered so far. `out` never passes
// `pos`, so moving payload down cannot overwrite bytes still to be parsed.
size_t HttpResponseParser::feed(unsigned char* data, size_t len) {
    size_t pos = 0, out = 0;
    while (pos < len && (state_ == State::head || state_ == State::body)) {
        if (state_ == State::head) {
            pos += feed_head(data + pos, len - pos);
        } else if (step_ == Step::payload) {
            // The one path for payload of every framing: a length-framed body, a chunk, a close-delimited body.
            size_t take = static_cast<size_t>(std::min<uint64_t>(len - pos, remaining_));
            // The ranges may overlap, hence memmove. After a 200-byte head, 50 body bytes move
            // from offset 200 to 0; a buffer that starts with payload is not moved at all.
            if (pos != out) std::memmove(data + out, data + pos, take);
            out += take;
            pos += take;
            remaining_ -= take;
            // Payload is still due only when this input is used up, so the loop ends and the next
            // call resumes here.
            if (remaining_ > 0) continue;
            if (framing_ == Framing::chunked)
                step_ = Step::data_cr;
            else
                state_ = State::done;
        } else if (chunk_byte(data[pos])) {
            ++pos;
        }
    }
    // Added up over calls: once the response is done the loop is skipped and the whole of a later
    // buffer counts as excess.
    if (state_ == State::done) excess_ += len - pos;
    // After an error, payload found earlier in the same buffer is not reported either.
    return state_ == State::error ? 0 : out;
}

void HttpResponseParser::finish() {
    if (state_ == State::body && framing_ == Framing::until_close) {
        state_ = State::done;
    } else if (state_ == State::head) {
        fail("connection closed before the response head ended");
    } else if (state_ == State::body) {
        fail("connection closed before the body ended");
    }
}

size_t HttpResponseParser::feed_head(unsigned char* data, size_t len) {
    // Interim heads have already used up head_total_ of the limit, so an endless series of them
    // runs into it too.
    size_t budget = MAX_HEAD - head_total_;
    size_t old = head_buf_.size();
    size_t take = std::min(len, budget - old);
    head_buf_.append(reinterpret_cast<const char*>(data), take);
    // The blank line may be split between receives, so the search backs up three bytes. With 10
    // bytes held that end in CR LF CR, it starts at 7, finds the match there once LF arrives, and
    // `consumed` becomes 1.
    size_t end = head_buf_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (end == std::string::npos) {
        if (head_buf_.size() >= budget) fail("response head larger than 64 KiB");
        return take;
    }
    end += 4;
    size_t consumed = end - old;
    // Drops body bytes that were appended with the head; feed still has them in the caller's
    // buffer, starting after `consumed`.
    head_buf_.resize(end);
    head_total_ += end;
    head_ = {};
    // Leaves out the final CRLF, the blank line, so parse_head sees only lines that end in CRLF
    // and its search for one cannot fail.
    bool ok = parse_head(std::string_view(head_buf_).substr(0, end - 2));
    head_buf_.clear();
    if (!ok) return consumed;
    if (head_.status >= 100 && head_.status < 200) {
        if (head_.status == 101) fail("protocol switch not supported");
        return consumed;  // interim response: the real one follows
    }
    if (choose_framing()) state_ = framing_ == Framing::none ? State::done : State::body;
    return consumed;
}

bool HttpResponseParser::parse_head(std::string_view text) {
    // `text` is every line including its CRLF; a CR or LF anywhere else is refused.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto crlf = text.find("\r\n");
        lines.push_back(text.substr(0, crlf));
        text.remove_prefix(crlf + 2);
    }
    std::string_view status = lines.empty() ? std::string_view{} : lines[0];
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The size test comes first, as it guards the fixed indexes after it. "HTTP/1.1 200" is
    // exactly 12 characters and is accepted without a reason.
    if (status.size() < 12 || !status.starts_with("HTTP/1.") || !digit(status[7]) || status[8] != ' ' ||
        !digit(status[9]) || !digit(status[10]) || !digit(status[11]) || (status.size() > 12 && status[12] != ' '))
        return fail("malformed status line");
    head_.minor_version = status[7] - '0';
    head_.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
    if (head_.status < 100 || head_.status > 599) return fail("status code out of range");
    std::string_view reason = status.size() > 12 ? status.substr(13) : std::string_view{};
    if (!std::all_of(reason.begin(), reason.end(), [](unsigned char c) { return is_field_char(c); }))
        return fail("malformed status line");
    head_.reason = reason;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        auto colon = line.find(':');
        // A folded line that contains a colon gets past this test, but its leading blank then
        // fails the name check.
        if (colon == 0 || colon == std::string_view::npos)
            return fail(line.empty() || is_ows(line[0]) ? "folded or empty header line" : "header line without name");
        std::string_view name = line.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_tchar(c); }))
            return fail("invalid header name");
        std::string_view value = line.substr(colon + 1);
        if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return is_field_char(c); }))
            return fail("invalid header value");
        head_.headers.emplace_back(name, trim(value));
    }
    return true;
}

bool HttpResponseParser::choose_framing() {
    auto codings = list_values(head_, "transfer-encoding");
    auto lengths = list_values(head_, "content-length");
    // Presence is asked separately from the values, so that a field with a blank value is refused
    // below and not taken as absent.
    bool has_te = head_.header("transfer-encoding").has_value();
    bool has_cl = head_.header("content-length").has_value();
    if (has_te && has_cl) return fail("both Content-Length and Transfer-Encoding");
    if (has_te) {
        if (codings.size() != 1 || lower(codings[0]) != "chunked") return fail("unsupported transfer coding");
        framing_ = Framing::chunked;
    } else if (has_cl) {
        std::optional<uint64_t> length;
        for (const auto& v : lengths) {
            auto n = parse_length(v);
            if (!n) return fail("invalid Content-Length");
            // Repeats are allowed when they agree: "5, 5" or two fields of 5 give 5, while "5, 6"
            // is refused.
            if (length && *length != *n) return fail("conflicting Content-Length values");
            length = n;
        }
        framing_ = Framing::length;
        remaining_ = *length;
    } else {
        framing_ = Framing::until_close;
    }
    // These end with the head whatever their length fields say. A zero length joins them because
    // feed would otherwise stay in the body state, waiting for a byte that is not due.
    if (head_.status == 204 || head_.status == 304 || (framing_ == Framing::length && remaining_ == 0))
        framing_ = Framing::none;
    // Effectively endless, so the payload path needs no special case for this framing.
    if (framing_ == Framing::until_close) remaining_ = std::numeric_limits<uint64_t>::max();
    step_ = framing_ == Framing::chunked ? Step::size : Step::payload;
    return true;
}

// Framing bytes only: a chunk's payload goes through the payload path of `feed`.
bool HttpResponseParser::chunk_byte(unsigned char c) {
    auto expect = [&](unsigned char want, Step next, const char* why) {
        if (c != want) return fail(why);
        step_ = next;
        return true;
    };
    // After a whole extension, or a bare name: the next one, or the end of the line.
    auto after_ext = [&](Step blank) {
        if (c == ';')
            step_ = Step::ext_before_name;
        else if (c == '\r')
            step_ = Step::size_lf;
        else if (is_ows(static_cast<char>(c)))
            step_ = blank;
        else
            return fail("invalid chunk extension");
        return true;
    };
    bool blank = is_ows(static_cast<char>(c));
    switch (step_) {
        case Step::size:
            if (int v = hex_value(c); v >= 0) {
                // Up to 2^59 - 1 passes, and 16 times that plus 15 is exactly MAX_LENGTH.
                // remaining_ is 0 at the first digit, the previous chunk having been used up; "1a"
                // gives 1, then 1 * 16 + 10 = 26.
                if (remaining_ > (MAX_LENGTH >> 4)) return fail("chunk size overflows");
                remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
            } else if (line_len_ > 0 && (c == ';' || c == '\r' || blank)) {
                if (!after_ext(Step::ext_before_semi)) return false;
            } else {
                return fail("invalid chunk size");
            }
            break;
        // Once a blank has been seen only another blank or ';' may follow: "5 ;x" is accepted, "5
        // " directly before CR is not.
        case Step::ext_before_semi:
            if (c == ';')
                step_ = Step::ext_before_name;
            else if (!blank)
                return fail("invalid chunk extension");
            break;
        case Step::ext_before_name:
            if (is_tchar(c))
                step_ = Step::ext_name;
            else if (!blank)
                return fail("invalid chunk extension");
            break;
        case Step::ext_name:
            if (c == '=')
                step_ = Step::ext_before_value;
            else if (!is_tchar(c) && !after_ext(Step::ext_after_name))
                return false;
            break;
        case Step::ext_after_name:
            if (c == '=')
                step_ = Step::ext_before_value;
            else if (c == ';')
                step_ = Step::ext_before_name;
            else if (!blank)
                return fail("invalid chunk extension");
            break;
        case Step::ext_before_value:
            if (c == '"')
                step_ = Step::ext_quoted;
            else if (is_tchar(c))
                step_ = Step::ext_token;
            else if (!blank)
                return fail("invalid chunk extension");
            break;
        case Step::ext_token:
            if (!is_tchar(c) && !after_ext(Step::ext_before_semi)) return false;
            break;
        case Step::ext_quoted:
            if (c == '"')
                step_ = Step::ext_after_quoted;
            else if (c == '\\')
                step_ = Step::ext_quoted_pair;
            else if (!is_qdtext(c))
                return fail("invalid chunk extension");
            break;
        case Step::ext_quoted_pair:
            if (c != '\t' && c != ' ' && (c < 0x21 || c == 0x7f)) return fail("invalid chunk extension");
            step_ = Step::ext_quoted;
            break;
        case Step::ext_after_quoted:
            if (!after_ext(Step::ext_before_semi)) return false;
            break;
        case Step::size_lf:
            // A size of 0 marks the last chunk and leads to the trailers. The line count restarts
            // because the trailer steps, and the next size line, rely on it being 0.
            if (!expect('\n', remaining_ == 0 ? Step::trailer : Step::payload, "chunk size line without CRLF"))
                return false;
            line_len_ = 0;
            return true;
        case Step::payload:  // not reached: `feed` takes payload itself
        case Step::data_cr:
            return expect('\r', Step::data_lf, "chunk data longer than its size");
        case Step::data_lf:
            return expect('\n', Step::size, "chunk data without CRLF");
        case Step::trailer:
            if (c == '\n' || c == 0) return fail("malformed trailer");
            // CR as the first byte of a line means the blank line that ends the body. Trailer
            // contents are dropped, not added to the head.
            if (c == '\r') step_ = line_len_ == 0 ? Step::end_lf : Step::trailer_lf;
            // Runs over all trailer lines together, unlike line_len_, which trailer_lf resets.
            if (++trailer_len_ > MAX_TRAILERS) return fail("trailers too large");
            ++line_len_;
            return true;
        case Step::trailer_lf:
            line_len_ = 0;
            return expect('\n', Step::trailer, "malformed trailer");
        case Step::end_lf:
            if (!expect('\n', Step::end_lf, "malformed end of chunked body")) return false;
            state_ = State::done;
            return true;
    }
    // The chunk-size line, extension included.
    if (++line_len_ > MAX_CHUNK_LINE) return fail("chunk size line too long");
    return true;
}

}  // namespace nimbrel::engine
