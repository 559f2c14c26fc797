/*
 * Splits a URL into its parts and builds from them the request target and the Host value. Parsing
 * cuts the text from the outside in: fragment, scheme, authority, query, then user info and port
 * within the authority. The host is stored last, so a bad port or bracket leaves it empty although
 * scheme, path and query are already filled.
 */
#include "engine/url.h"

#include <algorithm>
#include <cctype>

namespace nimbrel::engine {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool valid_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

Url Url::parse(std::string_view text) {
    Url url;
    std::string_view rest = text;
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // Text before the first colon counts as a scheme only if it is spelled like one: "/a:b" stays
    // a path, while "example.com:8080" becomes the scheme "example.com" with no host.
    if (auto colon = rest.find(':'); colon != std::string_view::npos && valid_scheme(rest.substr(0, colon))) {
        url.scheme = lower(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    std::string_view netloc;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        auto end = rest.find_first_of("/?");
        netloc = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.path = std::string(rest.substr(0, q));
        url.query = std::string(rest.substr(q + 1));
        url.has_query = true;
    } else {
        url.path = std::string(rest);
    }

    // The last "@" counts, so user info that itself contains one is dropped whole.
    if (auto at = netloc.rfind('@'); at != std::string_view::npos) netloc.remove_prefix(at + 1);
    std::string_view host = netloc, port;
    if (netloc.starts_with("[")) {
        auto close = netloc.find(']');
        if (close == std::string_view::npos) return url;  // malformed literal: no host
        host = netloc.substr(1, close - 1);
        std::string_view after = netloc.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return url;
            port = after.substr(1);
        }
    } else if (auto colon = netloc.find(':'); colon != std::string_view::npos) {
        host = netloc.substr(0, colon);
        port = netloc.substr(colon + 1);
    }
    url.port = url.scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        // Five digits at most keep `stoi` within int; 65536 to 99999 are then refused below. An
        // empty port, as in "h:", keeps the default.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
            return url;
        int value = std::stoi(std::string(port));
        if (value > 65535) return url;
        url.port = static_cast<uint16_t>(value);
        url.explicit_port = true;
    }
    url.host = lower(host);
    return url;
}

std::string Url::target() const {
    std::string t = path.empty() ? "/" : path;
    if (has_query) t += "?" + query;
    // A byte that cannot stand in a request line (a space, a control byte, DEL, any byte of a non-ASCII character)
    // would split or end the line: it goes percent-encoded, as browsers send it. A redirect's Location may hold one.
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(t.size());
    // The unsigned type keeps `c >> 4` a valid index: byte 0xD0 becomes "%D0". A "%" passes
    // unchanged, so existing escapes are not encoded twice.
    for (unsigned char c : t) {
        if (c > 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string Url::host_header() const {
    // A parsed host holds a colon only if it came from brackets.
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    uint16_t default_port = scheme == "https" ? 443 : 80;
    // Compares the number, not `explicit_port`, so a written ":443" on https is dropped too.
    if (port != default_port) h += ":" + std::to_string(port);
    return h;
}

}  // namespace nimbrel::engine
