#include "common/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace common {

namespace {

// Resident bytes of this process, or 0 when they cannot be read.
std::size_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int read = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (read != 2) return 0;
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t arena_free_bytes() { return ::mallinfo2().fordblks; }

}  // namespace

void give_back_memory() { (void)::malloc_trim(0); }

// A fixed mapping threshold also keeps the trim threshold at its default.
void map_big_blocks_apart() { (void)::mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes); }

void keep_memory_given_back(std::size_t burst) {
  std::thread([burst] {
    // The lowest marks since the last give-back: growth is counted from them.
    std::size_t resident_mark = resident_bytes();
    std::size_t free_mark = arena_free_bytes();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const std::size_t resident = resident_bytes();
      const std::size_t free = arena_free_bytes();
      // Resident memory that grew while enough of the arenas is free (pages reused, then freed
      // again), or frees that piled up in the arenas: a burst has ended.
      const bool grown = resident > resident_mark + burst && free >= burst / 2;
      const bool freed = free > free_mark + burst;
      if (grown || freed) {
        give_back_memory();
        resident_mark = resident_bytes();
        free_mark = arena_free_bytes();
        continue;
      }
      if (resident < resident_mark) resident_mark = resident;
      if (free < free_mark) free_mark = free;
    }
  }).detach();
}

}  // namespace common
