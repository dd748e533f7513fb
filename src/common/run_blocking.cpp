#include "common/run_blocking.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/detail/scheduler.hpp>

#include "common/log.hpp"

namespace common {

std::size_t blocking_pool_threads() {
  // Blocking jobs wait on disks and networks, not CPUs: more threads than cores.
  static const std::size_t threads = std::max(8u, 2 * std::thread::hardware_concurrency());
  return threads;
}

net::thread_pool& blocking_pool() {
  // Never destroyed: joining at exit would hold a stopping process until its slowest job (a
  // remote call, a disk that hangs) ends; the process ends with the jobs instead.
  static auto& pool = *new net::thread_pool(blocking_pool_threads());
  return pool;
}

namespace detail {

void log_escaped(const std::exception_ptr& e) { log_exception("blocking job", e); }

bool pool_stopped(net::thread_pool& pool) {
  // thread_pool has no public stopped(); its scheduler, a service of the pool, has.
  return net::use_service<net::detail::scheduler>(pool).stopped();
}

}  // namespace detail

}  // namespace common
