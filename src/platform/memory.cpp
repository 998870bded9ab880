/*
 * Trims glibc's heap with a pad of 0, keeping no spare at its top.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace tovik::platform {

void give_back_free_memory() { ::malloc_trim(0); }

}  // namespace tovik::platform
