/*
 * Builds https URLs from server addresses, resource paths and redirect targets, and encodes text
 * for use in them. normalize_base_url settles the scheme, build_endpoint joins a path to its
 * result, and resolve_location sends absolute locations through build_endpoint but resolves
 * relative ones itself against the current URL. The functions work on strings alone and share no
 * state.
 */
#include "api/url.h"

#include "api/text.h"

namespace nimbrel::api {

namespace {

// substr clamps the length, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Works byte by byte, so a multi-byte character becomes several %XX groups. "a b/c" gives
// "a%20b/c" through encode_component and "a+b%2Fc" through form_encode.
std::string percent_encode(std::string_view text, bool keep_slash, bool plus_for_space) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // The bytes must be unsigned: a negative char shifted right would index outside `hex`.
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

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The scheme of a reference ("https" of "https://…"), empty when it has none: letters, digits, "+", "-" and "."
// after a letter, ending at a ":" that comes before any "/", "?" or "#".
std::string scheme_of(std::string_view ref) {
    for (size_t i = 0; i < ref.size(); ++i) {
        char c = ref[i];
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (c == ':') return i > 0 ? lower_ascii(ref.substr(0, i)) : std::string();
        // Any other character ends the search, so "a/b:c" has no scheme, while "host:8080/x" has
        // the scheme "host".
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return {};
    }
    return {};
}

// "." and ".." segments taken out of a path, the way a browser does before sending it.
std::string remove_dot_segments(std::string_view in) {
    // Moves one segment at a time from `in` to `out`. For "/a/b/../c", `out` grows to "/a/b", the
    // "/.." cuts it back to "/a", and "/c" makes it "/a/c".
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            // Drops only "/.", because the second slash begins the next segment.
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            auto cut = out.rfind('/');
            // With nothing left to cut, `out` stays empty, so ".." cannot climb above the root.
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts after a leading slash, so each pass takes at least one character
            // and the loop ends.
            size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            out.append(in.substr(0, next));
            in = next == std::string_view::npos ? std::string_view{} : in.substr(next);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> resolve_location(std::string_view current, std::string_view location) {
    std::string ref = trim(location);
    if (auto hash = ref.find('#'); hash != std::string::npos) ref.erase(hash);
    if (starts_with(ref, "//")) return build_endpoint(current, ref);
    if (std::string scheme = scheme_of(ref); !scheme.empty()) {
        std::string rest = ref.substr(scheme.size() + 1);
        if ((scheme != "http" && scheme != "https") || !starts_with(rest, "//")) return std::nullopt;
        return build_endpoint(current, scheme + ":" + rest);
    }

    // current = origin + path + query; the origin is everything before the first "/", "?" or "#" after "//".
    std::string base(current);
    if (auto hash = base.find('#'); hash != std::string::npos) base.erase(hash);
    size_t authority = base.find("//");
    size_t path_start = authority == std::string::npos ? 0 : base.find_first_of("/?", authority + 2);
    if (path_start == std::string::npos) path_start = base.size();
    const std::string origin = base.substr(0, path_start);
    std::string path = base.substr(path_start);
    std::string query;
    if (auto q = path.find('?'); q != std::string::npos) {
        query = path.substr(q);
        path.erase(q);
    }

    if (ref.empty()) return origin + path + query;
    if (ref[0] == '?') return origin + path + ref;
    std::string ref_query;
    // The query is set aside so that dots and slashes inside it are not taken for path segments. A
    // leading "?" has already returned, so `ref` keeps at least one character for the test below.
    if (auto q = ref.find('?'); q != std::string::npos) {
        ref_query = ref.substr(q);
        ref.erase(q);
    }
    if (ref[0] == '/') return origin + remove_dot_segments(ref) + ref_query;
    // The last segment of the current path gives way to the reference: "/a/b" with "c" becomes
    // "/a/c". An empty path becomes "/c".
    std::string merged = path.empty() ? "/" + ref : path.substr(0, path.rfind('/') + 1) + ref;
    return origin + remove_dot_segments(merged) + ref_query;
}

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
