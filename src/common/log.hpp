#pragma once
// The one form of a failure line on standard error.

#include <exception>
#include <string_view>

namespace common {

// Writes "{where} error: {exception_text(e)}" as one line on standard error. `where` names the
// part that failed; the API thread's parts begin it with "[API] ", as all its lines do.
// REQUIRES: `e` holds an exception.
void log_exception(std::string_view where, const std::exception_ptr& e);

// The completion handler of a co_spawn that nobody waits for: an exception escaping the task
// is written with log_exception (it would otherwise vanish, or with a handler that rethrows,
// end the process); a task that ends normally writes nothing.
class LogFailure {
 public:
  // `where` is kept as given: a literal.
  explicit constexpr LogFailure(std::string_view where) : where_(where) {}
  void operator()(const std::exception_ptr& e) const {
    if (e) log_exception(where_, e);
  }
  // A task with a result: the result is dropped.
  template <class T>
  void operator()(const std::exception_ptr& e, const T& /*result*/) const {
    (*this)(e);
  }

 private:
  std::string_view where_;
};

constexpr LogFailure log_failure(std::string_view where) { return LogFailure(where); }

}  // namespace common
