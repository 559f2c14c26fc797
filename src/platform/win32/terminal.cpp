/*
 * Asks the C runtime whether stderr is attached to a character device.
 */
#include <io.h>

#include <cstdio>

#include "platform/console.h"

namespace nimbrel::platform {

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

}  // namespace nimbrel::platform
