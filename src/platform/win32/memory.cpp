/*
 * Hands unused memory of the C runtime heap back to the system.
 */
#include <malloc.h>

#include "platform/platform.h"

namespace nimbrel::platform {

void release_free_memory() {
    _heapmin();
}

}  // namespace nimbrel::platform
