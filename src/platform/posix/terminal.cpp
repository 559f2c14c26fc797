/*
 * Tells whether standard error goes to a terminal, through isatty.
 */
#include <unistd.h>

#include "platform/console.h"

namespace nimbrel::platform {

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace nimbrel::platform
