// The system's trusted root certificates, for TLS code that keeps a trust store of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nimbrel::platform {

// DER-encoded certificates of the system's ROOT store that may vouch for servers (Windows); empty when the store
// cannot be read. nullopt where the TLS library's default paths already are the system's roots.
std::optional<std::vector<std::string>> system_root_certificates();

}  // namespace nimbrel::platform
