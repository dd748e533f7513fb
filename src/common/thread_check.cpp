/*
 * Reports a failed owner-thread check on stderr with its source position, then ends the process.
 */
#include "common/thread_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace common {

void thread_check_failed(const char* file, int line, const char* function) {
  std::fprintf(stderr, "%s:%d: %s: called off the owner thread\n", file, line, function);
  std::abort();
}

}  // namespace common
