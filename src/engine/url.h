// The parts of a measurement URL the engine needs to open a connection and address a resource.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbrel::engine {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case, IPv6 literals without brackets; empty when the URL names none
    uint16_t port = 0;   // the URL's port, else 443 for https, else 80
    bool explicit_port = false;
    std::string path;   // as written, may be empty
    std::string query;  // without "?", may be empty
    bool has_query = false;

    // Lenient in the way of the common URL splitters: anything unparsable yields an empty host, which every
    // caller treats as "nothing to connect to".
    static Url parse(std::string_view text);

    // Origin-form request target: path ("/" when empty), then "?" and the query when there is one; bytes that
    // cannot stand in a request line percent-encoded.
    std::string target() const;
    // Value of the Host header: the default port is left out, IPv6 literals are bracketed.
    std::string host_header() const;
};

}  // namespace nimbrel::engine
