#include "common/run_blocking.hpp"

#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace common {
namespace {

template <class T>
T run(net::io_context& ioc, net::awaitable<T> coro) {
  auto fut = net::co_spawn(ioc, std::move(coro), net::use_future);
  ioc.run();
  return fut.get();
}

TEST(RunBlocking, ResumesOnCallerThreadWithValue) {
  net::io_context ioc;
  net::thread_pool pool(2);
  const auto caller = std::this_thread::get_id();
  auto coro = [&]() -> net::awaitable<std::pair<int, bool>> {
    std::thread::id job_thread;
    auto job = [&job_thread] {
      job_thread = std::this_thread::get_id();
      return 42;
    };
    Result<int> r = co_await run_blocking(pool, job);
    co_return std::pair{r.value(), job_thread != caller && std::this_thread::get_id() == caller};
  };
  auto [value, threads_ok] = run(ioc, coro());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(threads_ok);
}

TEST(RunBlocking, ThrowingJobBecomesError) {
  net::io_context ioc;
  net::thread_pool pool(1);
  auto coro = [&]() -> net::awaitable<Result<void>> {
    auto job = []() -> void { throw std::runtime_error("boom"); };
    co_return co_await run_blocking(pool, job);
  };
  auto r = run(ioc, coro());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), other("boom"));
}

TEST(RunBlocking, ResultReturningJobIsNotWrappedTwice) {
  net::io_context ioc;
  net::thread_pool pool(1);
  auto coro = [&]() -> net::awaitable<Result<int>> {
    auto job = []() -> Result<int> { return unexpected(io("x")); };
    co_return co_await run_blocking(pool, job);
  };
  auto r = run(ioc, coro());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), io("x"));
}

}  // namespace
}  // namespace common
