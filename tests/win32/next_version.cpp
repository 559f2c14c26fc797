#include "core/constants.h"

namespace nimbrel {

// Takes the place of the library's definition: this program reports itself as the next release.
constinit const std::string_view APP_VERSION = NBL_NEXT_VERSION;

}  // namespace nimbrel
