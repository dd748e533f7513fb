#pragma once
// Handing freed heap memory back to the system after large work (a big transfer, a big
// listing, a burst of requests): glibc keeps freed pages of its arenas resident until asked.

#include <cstddef>

namespace common {

// Returns the free pages of every malloc arena to the system. Cheap when little is free;
// call it after work that allocated much, not per request.
void give_back_memory();

// Makes every block of kOwnMappingBytes or more (a big listing, a panel's state text) a mapping
// of its own, unmapped as soon as it is freed. Left to itself, glibc raises its mapping and trim
// thresholds after the first such block is freed, and from then on each thread's arena keeps as
// much of the top of its heap resident for good, which give_back_memory does not return for
// arenas other than the main one. Call once, at the start of main.
inline constexpr int kOwnMappingBytes = 2 * 1024 * 1024;
void map_big_blocks_apart();

// Starts a thread that gives freed memory back a second or so after a burst (of uploads, of
// large events, of requests), which would otherwise stay in the arenas. Every second it looks
// at resident memory and at the arenas' free bytes, and gives back when either has grown by
// `burst` since it last did. Call once, at the start of main.
void keep_memory_given_back(std::size_t burst = 32 * 1024 * 1024);

}  // namespace common
