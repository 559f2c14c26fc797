// The running program's file as the executable swap of an update sees it.
#pragma once

#include <filesystem>

namespace nimbrel::platform {

// The running program's file where the system updates by swapping it, found without checking its signature, so
// that what a previous swap left beside it can be removed at start-up without waiting for the system's trust
// checks; empty where the system has no executable swap.
std::filesystem::path self_update_file();

}  // namespace nimbrel::platform
