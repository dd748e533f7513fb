#include "common/memory.hpp"

#include <malloc.h>

namespace common {

void give_back_memory() { (void)::malloc_trim(0); }

// A fixed mapping threshold also keeps the trim threshold at its default.
void map_big_blocks_apart() { (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes); }

}  // namespace common
