/*
 * Checks that run_blocking runs a job on a pool thread and resumes the awaiting coroutine on its
 * own io_context with a single Result, whether the job returns, fails, throws or never runs. Most
 * tests wrap the call in a coroutine and hand it to run(), which drives a context on the test's
 * thread. The dropped-job test and the two-context test drive their contexts themselves, because
 * they depend on the order of steps or on several threads.
 */
#include "common/run_blocking.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace common {
namespace {

// Drives one coroutine to its end on the calling thread; an exception escaping it is rethrown by
// get(). The waiting coroutine counts as work of the context, so ioc.run() does not return while
// the job is still on the pool. Give each call a fresh context: one that has run out of work is
// stopped.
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
    // job_thread is written on the pool and read here without a lock: the completion is posted
    // only after the job has returned, which orders the two.
    co_return std::pair{r.value(), job_thread != caller && std::this_thread::get_id() == caller};
  };
  auto [value, threads_ok] = run(ioc, coro());
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(threads_ok);
}

// What escaped reaches the log; the caller sees only the pool's failure.
TEST(RunBlocking, ThrowingJobBecomesError) {
  net::io_context ioc;
  net::thread_pool pool(1);
  auto coro = [&]() -> net::awaitable<Result<void>> {
    auto job = []() -> void { throw std::runtime_error("boom"); };
    co_return co_await run_blocking(pool, job);
  };
  ::testing::internal::CaptureStderr();
  auto r = run(ioc, coro());
  // The log line is written on the pool thread before the failure is posted back, so it is
  // complete once run() has returned.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pool_failure());
  EXPECT_EQ(logged, "blocking job error: boom\n");
}

// The job's own failure comes through untouched, whatever its kind, even when its text is the
// pool's: the kind still tells them apart.
TEST(RunBlocking, JobsOwnFailureKeepsItsKindAndText) {
  const AppError kFailures[] = {io("Permission denied (os error 13)"), remote("550 No such file"),
                                other("x"), cancelled(), io(pool_failure().message())};
  for (const auto& failure : kFailures) {
    SCOPED_TRACE(::testing::PrintToString(failure));
    net::io_context ioc;
    net::thread_pool pool(1);
    auto coro = [&]() -> net::awaitable<Result<std::string>> {
      auto job = [&failure]() -> Result<std::string> { return unexpected(failure); };
      co_return co_await run_blocking(pool, job);
    };
    auto r = run(ioc, coro());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), failure);
    EXPECT_NE(r.error(), pool_failure());
  }
}

// BlockingResult leaves a job's Result type as it is, so the error is reached with one r.error()
// instead of sitting inside a successful outer Result.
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

TEST(RunBlocking, NonStandardExceptionBecomesError) {
  net::io_context ioc;
  net::thread_pool pool(1);
  auto coro = [&]() -> net::awaitable<Result<int>> {
    // The return type must be spelled out: a body that only throws is deduced as void, which would
    // yield Result<void>.
    auto job = []() -> int { throw 7; };
    co_return co_await run_blocking(pool, job);
  };
  ::testing::internal::CaptureStderr();
  auto r = run(ioc, coro());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "blocking job error: unknown exception\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pool_failure());
}

// On a stopped pool nothing is posted: the initiation drops the op, whose destructor delivers the
// failure. A queued job would wait for the pool's destruction, which here comes after run(), so
// the test would hang.
TEST(RunBlocking, StoppedPoolFailsAtOnce) {
  for (bool joined : {false, true}) {
    SCOPED_TRACE(joined);
    net::io_context ioc;
    net::thread_pool pool(1);
    pool.stop();
    if (joined) pool.join();
    bool ran = false;
    auto coro = [&]() -> net::awaitable<Result<void>> {
      auto job = [&ran] { ran = true; };
      co_return co_await run_blocking(pool, job);
    };
    auto r = run(ioc, coro());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), pool_failure());
    EXPECT_FALSE(ran);
  }
}

// The pool is stopped and destroyed while the job still waits in its queue behind another.
TEST(RunBlocking, JobDroppedByItsPoolBecomesError) {
  net::io_context ioc;
  auto pool = std::make_unique<net::thread_pool>(1);
  std::promise<void> release;
  std::atomic<bool> busy{false};
  // Occupies the pool's only thread until release is set. Waiting for busy below makes sure this
  // job is already running, so the next one has to stay queued.
  net::post(*pool, [&busy, wait = release.get_future().share()] {
    busy = true;
    wait.wait();
  });
  while (!busy) std::this_thread::yield();
  bool ran = false;
  auto coro = [&]() -> net::awaitable<Result<void>> {
    auto job = [&ran] { ran = true; };
    co_return co_await run_blocking(*pool, job);
  };
  auto fut = net::co_spawn(ioc, coro(), net::use_future);
  // poll() and not run(), which would wait for a job that cannot start yet.
  ioc.poll();  // the job is queued
  // Stop comes before the release, or the freed thread could take the queued job and run it. The
  // release comes before the reset, whose join would otherwise wait for ever on the blocked
  // thread.
  pool->stop();
  release.set_value();
  pool.reset();  // joins, then destroys the queued job
  ioc.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), pool_failure());
  EXPECT_EQ(r.error().text(), "background task failed");  // the text users are shown
  EXPECT_FALSE(ran);
}

// Two io_contexts on their own threads, each with many coroutines waiting on one pool at
// once; every one resumes on its own thread with its own value.
TEST(RunBlocking, ManyConcurrentJobsFromTwoContexts) {
  constexpr int kCoroutines = 200;
  net::thread_pool pool(4);
  std::atomic<int> wrong_thread{0}, wrong_value{0}, done{0};
  auto side = [&](int base) {
    net::io_context ioc;
    const auto me = std::this_thread::get_id();
    auto coro = [&](int n) -> net::awaitable<void> {
      auto job = [n] {
        std::this_thread::yield();
        return n * 3;
      };
      Result<int> r = co_await run_blocking(pool, job);
      if (std::this_thread::get_id() != me) ++wrong_thread;
      if (!r || *r != n * 3) ++wrong_value;
      ++done;
    };
    // The closure coro has to outlive ioc.run(), as the coroutines reach pool and me through it; n
    // is a parameter, kept in each coroutine's own frame.
    for (int i = 0; i < kCoroutines; ++i) net::co_spawn(ioc, coro(base + i), net::detached);
    ioc.run();
  };
  // The bases keep the values apart: one side expects 0 to 597, the other 300000 to 300597, so a
  // result delivered to the wrong coroutine shows up as a wrong value.
  std::thread a(side, 0), b(side, 100000);
  a.join();
  b.join();
  // The two zero counts below mean something only if all 400 coroutines resumed.
  EXPECT_EQ(done.load(), 2 * kCoroutines);
  EXPECT_EQ(wrong_thread.load(), 0);
  EXPECT_EQ(wrong_value.load(), 0);
}

TEST(RunBlocking, ProcessWidePool) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<Result<std::string>> {
    auto job = [] { return std::string("done"); };
    co_return co_await run_blocking(job);
  };
  // An expected equals a plain value only when it holds one, so a failure would not pass here
  // either.
  EXPECT_EQ(run(ioc, coro()), "done");
}

}  // namespace
}  // namespace common
