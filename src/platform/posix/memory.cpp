/*
 * Asks glibc to hand free heap memory back, keeping no spare at the top.
 */
#include <malloc.h>

#include "platform/platform.h"

namespace nimbrel::platform {

void release_free_memory() {
    malloc_trim(0);
}

}  // namespace nimbrel::platform
