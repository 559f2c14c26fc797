// Address helpers that only read a sockaddr: the same on every system, given each system's socket headers.
#include "platform/net.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

namespace nimbrel::platform::net {

Family family_of(const Address& address) {
    if (address.family == AF_INET) return Family::IPV4;
    if (address.family == AF_INET6) return Family::IPV6;
    return Family::OTHER;
}

// Copies the bytes into a typed, aligned local structure before reading it, since the vector holds
// raw bytes. Too few bytes for the family, any other family or a failed inet_ntop gives an empty
// string.
std::string address_text(const Address& address) {
    // INET6_ADDRSTRLEN covers the longest IPv6 text, so the shorter IPv4 form fits as well.
    char buf[INET6_ADDRSTRLEN] = {};
    if (address.family == AF_INET && address.bytes.size() >= sizeof(sockaddr_in)) {
        sockaddr_in a{};
        std::memcpy(&a, address.bytes.data(), sizeof a);
        if (inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf)) return buf;
    } else if (address.family == AF_INET6 && address.bytes.size() >= sizeof(sockaddr_in6)) {
        sockaddr_in6 a{};
        std::memcpy(&a, address.bytes.data(), sizeof a);
        if (inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf)) return buf;
    }
    return {};
}

}  // namespace nimbrel::platform::net
