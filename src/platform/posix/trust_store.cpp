#include "platform/trust_store.h"

namespace nimbrel::platform {

std::optional<std::vector<std::string>> system_root_certificates() {
    // OpenSSL's default verify paths are the distribution's certificate bundle.
    return std::nullopt;
}

}  // namespace nimbrel::platform
