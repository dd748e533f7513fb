#pragma once
// Debug check that a main-thread-only object is used on one thread only, in the manner of
// Chromium's SEQUENCE_CHECKER:
//
//   class Panel {
//    public:
//     void refresh() { OM_ASSERT_ON_OWNER_THREAD(); ... }
//    private:
//     OM_THREAD_CHECKER();          // or OM_THREAD_CHECKER(checker_); with
//   };                              //    OM_ASSERT_ON_OWNER_THREAD(checker_);
//
// The checker binds to the thread that constructs the object; OM_DETACH_FROM_THREAD() lets
// it bind again to the next thread that asserts (an object built on one thread and handed
// to another). Detached in the constructor, it binds to the thread of the first checked call. A
// failed check prints where and aborts. Without NDEBUG only: in a release build the macros vanish
// and the member takes no space.

#ifndef NDEBUG
#include <atomic>
#include <thread>
#endif

namespace common {

// Prints where the check failed and aborts.
[[noreturn]] void thread_check_failed(const char* file, int line, const char* function);

#ifndef NDEBUG

class ThreadChecker {
 public:
  ThreadChecker() : owner_(std::this_thread::get_id()) {}
  // A copy or a moved-to object belongs to the thread that makes it.
  ThreadChecker(const ThreadChecker&) : ThreadChecker() {}
  ThreadChecker& operator=(const ThreadChecker&) { return *this; }

  // True on the owner thread; a detached checker binds to the calling thread.
  bool called_on_owner_thread() const {
    const auto me = std::this_thread::get_id();
    auto owner = owner_.load(std::memory_order_relaxed);
    if (owner == std::thread::id()) {
      return owner_.compare_exchange_strong(owner, me, std::memory_order_relaxed) || owner == me;
    }
    return owner == me;
  }

  void detach() { owner_.store(std::thread::id(), std::memory_order_relaxed); }

 private:
  mutable std::atomic<std::thread::id> owner_;
};

#define OM_THREAD_CHECKER_IMPL_(name, ...) ::common::ThreadChecker name
#define OM_ASSERT_ON_OWNER_THREAD_IMPL_(name, ...)                 \
  do {                                                             \
    if (!(name).called_on_owner_thread())                          \
      ::common::thread_check_failed(__FILE__, __LINE__, __func__); \
  } while (false)
#define OM_DETACH_FROM_THREAD_IMPL_(name, ...) (name).detach()

#else

#define OM_THREAD_CHECKER_IMPL_(name, ...) static_assert(true, "")
#define OM_ASSERT_ON_OWNER_THREAD_IMPL_(name, ...) \
  do {                                             \
  } while (false)
#define OM_DETACH_FROM_THREAD_IMPL_(name, ...) \
  do {                                         \
  } while (false)

#endif

// Each takes an optional member name; without one it is om_thread_checker_.
#define OM_THREAD_CHECKER(...) \
  OM_THREAD_CHECKER_IMPL_(__VA_ARGS__ __VA_OPT__(, ) om_thread_checker_)
#define OM_ASSERT_ON_OWNER_THREAD(...) \
  OM_ASSERT_ON_OWNER_THREAD_IMPL_(__VA_ARGS__ __VA_OPT__(, ) om_thread_checker_)
#define OM_DETACH_FROM_THREAD(...) \
  OM_DETACH_FROM_THREAD_IMPL_(__VA_ARGS__ __VA_OPT__(, ) om_thread_checker_)

}  // namespace common
