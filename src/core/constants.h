// Program-wide constants: names, versions and service addresses in one place.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

inline constexpr std::string_view APP_TITLE = "Nimbrel Agent";
inline constexpr std::string_view APP_CLIENT_TITLE = "Nimbrel App";
// The program's version, the project's unless a program links its own definition (see version.cpp).
extern const std::string_view APP_VERSION;
inline constexpr std::string_view CHANNEL = "agent";
inline constexpr std::string_view CONFIG_FOLDER = "NimbrelAgent";
inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view MUTEX_NAME = "NimbrelAgent_SingleInstance_Mutex_v2";
inline constexpr std::string_view CRASH_LOG = "crash.log";
inline constexpr std::string_view USER_AGENT = "Nimbrel-Windows/2.2.0";

// The site base URL: the build's default, replaced at run time by the NBL_SITE_URL environment variable.
// An https origin without trailing slash.
std::string SITE_URL();
std::string API_MOBILE();
std::string CLI_API();
std::string PUBLIC_API();
std::string UPDATES_API();

// Extra trusted certificates (PEM file) from NBL_CA_BUNDLE; empty when unset.
std::string ca_bundle_path();

}  // namespace nimbrel
