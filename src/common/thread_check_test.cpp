/*
 * Tests the owner-thread macros through two small classes, one using the default member name and
 * one naming its checker. The tests exist only without NDEBUG, since otherwise there is no checker
 * to ask.
 */
#include "common/thread_check.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace common {
namespace {

class Owned {
 public:
  void touch() const { OM_ASSERT_ON_OWNER_THREAD(); }
  void hand_over() { OM_DETACH_FROM_THREAD(); }
#ifndef NDEBUG
  bool on_owner() const { return om_thread_checker_.called_on_owner_thread(); }
#endif

 private:
  OM_THREAD_CHECKER();
};

class Named {
 public:
  void touch() const { OM_ASSERT_ON_OWNER_THREAD(checker_); }

 private:
  OM_THREAD_CHECKER(checker_);
};

#ifndef NDEBUG

TEST(ThreadCheck, BindsToTheConstructingThread) {
  Owned o;
  o.touch();
  // Starts as true, so a false afterwards proves that the thread really asked.
  bool elsewhere = true;
  std::thread([&] { elsewhere = o.on_owner(); }).join();
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(o.on_owner());
}

TEST(ThreadCheck, DetachedCheckerBindsToTheNextUser) {
  Owned o;
  o.hand_over();
  bool first = false, second = false;
  std::thread([&] {
    first = o.on_owner();
    second = o.on_owner();
  }).join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_FALSE(o.on_owner());
}

TEST(ThreadCheckDeathTest, UseOffTheOwnerThreadAborts) {
  // The checked statement starts a thread; this style runs it in a freshly executed process
  // instead of a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Named n;
  n.touch();
  EXPECT_DEATH(std::thread([&] { n.touch(); }).join(), "called off the owner thread");
}

#endif

}  // namespace
}  // namespace common
