#include "api/url.h"

#include "api/text.h"

namespace nimbrel::api {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent_encode(std::string_view text, bool keep_slash, bool plus_for_space) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (unreserved(c) || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else if (plus_for_space && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

}  // namespace

std::string normalize_base_url(std::string_view url) {
    std::string u = trim(url);
    if (starts_with(u, "//")) u = "https:" + u;
    if (!starts_with(u, "http://") && !starts_with(u, "https://")) u = "https://" + u;
    if (starts_with(u, "http://")) u = "https://" + u.substr(7);
    return u;
}

std::string build_endpoint(std::string_view base, std::string_view path) {
    std::string b = normalize_base_url(base);
    std::string p = trim(path);
    if (starts_with(p, "//")) return "https:" + p;
    if (starts_with(p, "http://") || starts_with(p, "https://")) return normalize_base_url(p);
    while (!b.empty() && b.back() == '/')
        b.pop_back();
    size_t lead = p.find_first_not_of('/');
    return b + "/" + (lead == std::string::npos ? std::string() : p.substr(lead));
}

std::string encode_component(std::string_view text) {
    return percent_encode(text, true, false);
}

std::string form_encode(std::string_view text) {
    return percent_encode(text, false, true);
}

}  // namespace nimbrel::api
