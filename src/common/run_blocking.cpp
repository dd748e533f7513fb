#include "common/run_blocking.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/detail/scheduler.hpp>

namespace common {

std::size_t blocking_pool_threads() {
  // Blocking jobs wait on disks and networks, not CPUs: more threads than cores.
  static const std::size_t threads = std::max(8u, 2 * std::thread::hardware_concurrency());
  return threads;
}

net::thread_pool& blocking_pool() {
  static net::thread_pool pool(blocking_pool_threads());
  return pool;
}

namespace detail {

bool pool_stopped(net::thread_pool& pool) {
  // thread_pool has no public stopped(); its scheduler, a service of the pool, has.
  return net::use_service<net::detail::scheduler>(pool).stopped();
}

}  // namespace detail

}  // namespace common
