/*
 * Builds the service addresses from one base, which is read from the environment at each call,
 * with an empty variable treated like an unset one.
 */
#include "core/constants.h"

#include <cstdlib>

#ifndef NBL_DEFAULT_SITE_URL
#define NBL_DEFAULT_SITE_URL "https://nimbrel.example"
#endif

namespace nimbrel {

std::string SITE_URL() {
    const char* env = std::getenv("NBL_SITE_URL");
    std::string url = (env && *env) ? env : NBL_DEFAULT_SITE_URL;
    // The paths appended below start with a slash, so a base ending in "//" has to lose both.
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string API_MOBILE() {
    return SITE_URL() + "/api/mobile";
}
std::string CLI_API() {
    return SITE_URL() + "/cli_monitor_api.php";
}
std::string PUBLIC_API() {
    return SITE_URL() + "/api.php";
}
std::string UPDATES_API() {
    return SITE_URL() + "/api_updates.php";
}

std::string ca_bundle_path() {
    const char* env = std::getenv("NBL_CA_BUNDLE");
    return (env && *env) ? env : "";
}

}  // namespace nimbrel
