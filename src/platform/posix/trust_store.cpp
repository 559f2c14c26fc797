#include "platform/trust_store.h"

namespace nimbrel::platform {

std::optional<std::vector<std::string>> system_root_certificates() {
    // OpenSSL's default verify paths are the distribution's certificate bundle.
    return std::nullopt;
}

std::optional<bool> system_trusts_server_chain(const std::vector<std::string>&, const std::string&) {
    // OpenSSL's verification against the distribution's bundle is the system's own.
    return std::nullopt;
}

}  // namespace nimbrel::platform
