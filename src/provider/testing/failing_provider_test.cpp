/*
 * Checks that armed rules fail exactly the intended calls and that a failed call leaves the
 * wrapped provider unchanged. Each test builds a Fixture in which a FailingProvider wraps a
 * MemoryProvider, then reads outcomes from the wrapper and effects from the memory behind it.
 * Coroutine lambdas issue the calls, and run() turns them into plain results.
 */
#include "provider/testing/failing_provider.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "provider/testing/memory_provider.hpp"
#include "provider/testing/run_task.hpp"

namespace fm_core::testing {
namespace {

struct Fixture {
  // Must stay declared before failing, whose initialiser reads it; members are initialised in
  // declaration order.
  std::shared_ptr<MemoryProvider> memory = std::make_shared<MemoryProvider>();
  FailingProvider failing{memory};
};

// Writes /f1 .. /f4 and reports which writes succeeded.
std::vector<bool> write_four(FailingProvider& p) {
  // The closure is kept in a named variable because the coroutine reads p through it, so it has to
  // outlive the run.
  auto coro = [&p]() -> net::awaitable<std::vector<bool>> {
    std::vector<bool> ok;
    for (int i = 1; i <= 4; ++i) {
      std::string path = "/f" + std::to_string(i);
      auto r = co_await p.write_file(std::move(path), "x", std::nullopt, {});
      ok.push_back(r.has_value());
      if (!r) {
        // Ties each failure to the armed error, so a genuine error from the memory provider cannot
        // pass for an injected one.
        EXPECT_EQ(r.error(), common::remote("boom"));
      }
    }
    co_return ok;
  };
  return run(coro());
}

TEST(FailingProvider, FailsTheChosenCallsOnly) {
  struct Case {
    std::string name;
    std::function<void(FailingProvider&)> arm;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"nothing armed", [](FailingProvider&) {}, {true, true, true, true}},
      {"the second call",
       [](FailingProvider& p) { p.fail_nth_call(2, common::remote("boom")); },
       {true, false, true, true}},
      {"every write",
       [](FailingProvider& p) { p.fail_operation("write_file", common::remote("boom")); },
       {false, false, false, false}},
      {"the third write",
       [](FailingProvider& p) { p.fail_operation("write_file", common::remote("boom"), 3); },
       {true, true, false, true}},
      {"another operation",
       [](FailingProvider& p) { p.fail_operation("read_file", common::remote("boom")); },
       {true, true, true, true}},
      {"one path",
       [](FailingProvider& p) { p.fail_path("write_file", "/f4", common::remote("boom")); },
       {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case keeps rule counters and written files from leaking into the next.
    Fixture f;
    c.arm(f.failing);
    const auto got = write_four(f.failing);
    EXPECT_EQ(got, c.want);
    for (int i = 0; i < 4; ++i) {  // a failed call never reached the inner provider
      EXPECT_EQ(f.memory->exists("/f" + std::to_string(i + 1)), c.want[i]) << i;
    }
    EXPECT_EQ(f.failing.call_count(), 4u);
  }
}

TEST(FailingProvider, PathRuleMatchesAnyPathOfADelete) {
  Fixture f;
  f.memory->add_file("/a", "1");
  f.memory->add_file("/b", "2");
  // The rule names the second path on purpose: a check of the first path alone would let this
  // delete through.
  f.failing.fail_path("delete_entries", "/b", common::other("denied"));
  auto coro = [&f]() -> net::awaitable<Result<void>> {
    std::vector<std::string> paths{"/a", "/b"};
    co_return co_await f.failing.delete_entries(std::move(paths));
  };
  auto r = run(coro());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "denied");
  // "/a" matches no rule, yet it survives because the call is refused as a whole.
  EXPECT_TRUE(f.memory->exists("/a"));
  EXPECT_EQ(f.failing.log(), std::vector<std::string>{"delete_entries /a"});
}

TEST(FailingProvider, PassesPlainOperationsThrough) {
  Fixture f;
  f.memory->set_display_name("inner");
  f.memory->set_local(true);
  EXPECT_EQ(f.failing.display_name(), "inner");
  EXPECT_TRUE(f.failing.is_local());
  // The wrapper hands out the inner object, so code that inspects the concrete type sees the
  // memory provider.
  EXPECT_EQ(f.failing.as_any(), f.memory.get());
  EXPECT_EQ(f.failing.get_icon("/"), f.memory->get_icon("/"));
  f.failing.request_file_download("/x");
  EXPECT_EQ(f.memory->downloads(), std::vector<std::string>{"/x"});
}

}  // namespace
}  // namespace fm_core::testing
