#include "common/run_blocking.hpp"

#include <algorithm>
#include <thread>

namespace common {

net::thread_pool& blocking_pool() {
  // Blocking jobs wait on disks and networks, not CPUs: more threads than cores.
  static net::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace common
