#pragma once
// Handing freed heap memory back to the system after large work (a big transfer, a big
// listing): glibc keeps freed pages of its arenas resident until asked.

namespace common {

// Returns the free pages of every malloc arena to the system. Cheap when little is free;
// call it after work that allocated much, not per request.
void give_back_memory();

}  // namespace common
