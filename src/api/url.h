// How server addresses and resource paths become URLs, and the encodings used in query strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::api {

// Always begins "https://": "//host" gains "https:", a bare address gains "https://", "http://" becomes
// "https://". Nothing after the scheme is touched; the prefix tests are exact and lower case.
std::string normalize_base_url(std::string_view url);

// The absolute URL of a resource below a server: an absolute or scheme-relative path replaces the base (forced to
// https); otherwise base and path are joined with exactly one "/".
std::string build_endpoint(std::string_view base, std::string_view path);

// Where a redirect's `Location` leads from `current` (an absolute URL): an absolute or scheme-relative location as
// `build_endpoint` takes it (forced to https); a relative one ("/path", "path", "../x", "?q") resolved against
// `current` as a browser does. Nothing for a location of another scheme (mailto:, ftp:), which the caller ignores.
// The fragment is dropped: it is never sent.
std::optional<std::string> resolve_location(std::string_view current, std::string_view location);

// Percent-encoding of the UTF-8 bytes as one URL component; letters, digits, "-._~" and "/" stay as they are.
std::string encode_component(std::string_view text);

// Form encoding of a query value: as above, but a space becomes "+" and "/" is encoded too.
std::string form_encode(std::string_view text);

}  // namespace nimbrel::api
