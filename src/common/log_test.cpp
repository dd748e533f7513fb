/*
 * Runs small coroutines on a private io_context, each spawned with log_failure as its completion
 * handler, and compares the text that reached standard error with the exact line expected. A table
 * pairs each spawning function with its output, and logged() does the capturing. The handlers run
 * inside ioc.run(), so the capture has to enclose that call.
 */
#include "common/log.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace common {
namespace {

namespace net = boost::asio;

net::awaitable<void> throws_runtime_error() {
  throw std::runtime_error("boom");
  // Never reached, but its presence makes this a coroutine: without it the exception would leave
  // the call itself, before co_spawn had a task whose failure it could hand to the handler.
  co_return;
}
net::awaitable<void> throws_a_number() {
  throw 42;
  co_return;
}
net::awaitable<void> ends_normally() { co_return; }
net::awaitable<int> gives_a_value() { co_return 7; }
net::awaitable<int> fails_before_its_value() {
  throw std::logic_error("no value");
  co_return 0;
}

// What standard error received while `spawn` started tasks on a context run to the end.
std::string logged(void (*spawn)(net::io_context&)) {
  net::io_context ioc;
  ::testing::internal::CaptureStderr();
  spawn(ioc);
  ioc.run();
  return ::testing::internal::GetCapturedStderr();
}

TEST(LogFailure, EscapedExceptionsBecomeOneLineEach) {
  struct Case {
    const char* name;
    void (*spawn)(net::io_context&);
    std::string want;
  } const kCases[] = {
      {"a standard exception",
       [](net::io_context& ioc) {
         net::co_spawn(ioc, throws_runtime_error(), log_failure("[API] event socket"));
       },
       "[API] event socket error: boom\n"},
      {"anything else thrown",
       [](net::io_context& ioc) {
         net::co_spawn(ioc, throws_a_number(), log_failure("terminal reader"));
       },
       "terminal reader error: unknown exception\n"},
      {"tasks that end normally",
       [](net::io_context& ioc) {
         net::co_spawn(ioc, ends_normally(), log_failure("command"));
         // Completes with an exception_ptr and an int, so this goes through LogFailure's templated
         // overload, which drops the 7.
         net::co_spawn(ioc, gives_a_value(), log_failure("command"));
       },
       ""},
      {"a task with a value that fails",
       [](net::io_context& ioc) {
         net::co_spawn(ioc, fails_before_its_value(), log_failure("webdav transfer"));
       },
       "webdav transfer error: no value\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logged(c.spawn), c.want);
  }
}

}  // namespace
}  // namespace common
