// Fuzz target of redirect handling in the measurement engine: a `Location` resolved against the URL that answered
// with it. Whatever the header says, the result stays https, carries no fragment, and the request the worker then
// sends keeps its one request line: no byte of the location may end the line or split it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/url.h"
#include "engine/request_heads.h"
#include "engine/url.h"

using namespace nimbrel;

namespace {

// A request target as it may stand in a request line: visible ASCII only.
bool sendable_target(std::string_view target) {
    if (target.empty() || target[0] != '/') return false;
    for (unsigned char c : target)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Up to the first line break: the path and query of the URL that answered; the rest: the header's value.
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string_view path = cut == std::string_view::npos ? std::string_view() : input.substr(0, cut);
    const std::string_view location = cut == std::string_view::npos ? input : input.substr(cut + 1);
    // The response parser hands on no header value holding a line break or another control byte but a tab.
    for (unsigned char c : location)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return 0;

    const std::string current = "https://speed.example:8443/" + std::string(path);
    auto next = api::resolve_location(current, location);
    if (!next) return 0;
    if (next->rfind("https://", 0) != 0) std::abort();
    if (next->find('#') != std::string::npos) std::abort();

    const engine::Url url = engine::Url::parse(*next);
    if (url.scheme != "https") std::abort();
    if (url.host.empty()) return 0;  // the worker counts it as a failed redirect and sends nothing
    const std::string head = engine::download_head(url);
    const std::string line = head.substr(0, head.find("\r\n"));
    if (!line.starts_with("GET ") || !line.ends_with(" HTTP/1.1")) std::abort();
    if (!sendable_target(std::string_view(line).substr(4, line.size() - 4 - 9))) std::abort();
    return 0;
}
