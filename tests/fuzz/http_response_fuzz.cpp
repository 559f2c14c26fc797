// Fuzz target of the measurement engine's HTTP/1.1 response parser. Besides not crashing, the parser must
// reach the same outcome however the bytes are split across receives, and find the response's end at the same
// byte: a connection that carries the next request depends on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/http_response_parser.h"

using nimbrel::engine::HttpResponseParser;

namespace {

struct Result {
    HttpResponseParser::State state;
    int status;
    std::string body;
    uint64_t end;  // bytes of the input the response took
    bool reusable;
};

Result run(const uint8_t* data, size_t size, size_t piece, bool close) {
    HttpResponseParser p;
    std::string body;
    std::vector<unsigned char> buf;
    uint64_t fed = 0;
    for (size_t pos = 0; pos < size; pos += piece) {
        if (p.state() != HttpResponseParser::State::head && p.state() != HttpResponseParser::State::body) break;
        size_t len = std::min(piece, size - pos);
        buf.assign(data + pos, data + pos + len);
        size_t want = p.want(len);
        if (want == 0 || want > len) std::abort();
        size_t n = p.feed(buf.data(), len);
        fed += len;
        if (n > len || p.excess() > fed) std::abort();
        body.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    if (close) p.finish();
    if (p.reusable() && (p.state() != HttpResponseParser::State::done || p.excess() != 0)) std::abort();
    return {p.state(), p.head().status, body, fed - p.excess(), p.reusable()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // First byte: how the rest is split; second: whether the peer closes afterwards.
    size_t piece = static_cast<size_t>(data[0]) + 1;
    bool close = data[1] & 1;
    data += 2;
    size -= 2;
    Result whole = run(data, size, size ? size : 1, close);
    Result split = run(data, size, piece, close);
    if (whole.state != split.state) std::abort();
    if (whole.state != HttpResponseParser::State::error && (whole.status != split.status || whole.body != split.body))
        std::abort();
    if (whole.state == HttpResponseParser::State::done && whole.end != split.end) std::abort();
    // The split run stops feeding where the response ends, so only the whole run can see bytes after it.
    if (whole.reusable != (split.reusable && whole.end == size)) std::abort();
    if (whole.body.size() > size) std::abort();
    return 0;
}
