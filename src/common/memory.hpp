#pragma once
// Handing freed heap memory back to the system after large work (a big transfer, a big
// listing, a burst of requests): glibc keeps freed pages of its arenas resident until asked.

#include <cstddef>

namespace common {

// Returns the free pages of every malloc arena to the system. Cheap when little is free;
// call it after work that allocated much, not per request.
void give_back_memory();

// Sets the allocator up for a server whose bursts must not stay resident, and starts a thread
// that gives freed memory back a second or so after a burst. Blocks of 1 MiB and more (request
// bodies' batches, large events and answers) are mapped on their own and so returned as soon
// as they are freed, instead of growing the arenas. Every second the thread looks at resident
// memory and at the arenas' free bytes, and gives back when either has grown by `burst` since
// it last did. Call once, at start-up, before other threads allocate.
void keep_memory_given_back(std::size_t burst = 32 * 1024 * 1024);

}  // namespace common
