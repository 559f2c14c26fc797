#include "core/constants.h"

namespace nimbrel {

// Alone in its file, so that a program which defines APP_VERSION itself (a test build of a later release)
// never pulls this definition out of the library.
constinit const std::string_view APP_VERSION = NBL_APP_VERSION;

}  // namespace nimbrel
