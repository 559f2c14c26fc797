// The system's trusted root certificates, for TLS code that keeps a trust store of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimbrel::platform {

// DER-encoded certificates of the system's ROOT store that may vouch for servers (Windows); empty when the store
// cannot be read. nullopt where the TLS library's default paths already are the system's roots.
std::optional<std::vector<std::string>> system_root_certificates();

// Asks the system's own chain engine to build and verify a server's chain (`chain`: DER certificates as the server
// sent them, its own first) for a server of `host` (empty: the caller checks the name itself). On Windows the
// engine fetches roots it installs only on demand, which a snapshot of the ROOT store lacks, and honours the
// Disallowed store. nullopt where the system has no such engine and the TLS library's answer is final.
std::optional<bool> system_trusts_server_chain(const std::vector<std::string>& chain, const std::string& host);

}  // namespace nimbrel::platform
