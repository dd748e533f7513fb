/*
 * Asks glibc to release free heap memory, keeping no padding.
 */
#include "common/memory.hpp"

#include <malloc.h>

namespace common {

void give_back_memory() { (void)::malloc_trim(0); }

}  // namespace common
