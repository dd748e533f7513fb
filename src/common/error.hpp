#pragma once
// The error of every provider operation, and the result type that carries it.

#include <exception>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <tl/expected.hpp>

namespace common {

class AppError {
 public:
  enum class Kind { cancelled, io, remote, other };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::cancelled; }
  // "Cancelled" for a cancellation, otherwise the message exactly as carried.
  std::string text() const { return kind_ == Kind::cancelled ? std::string("Cancelled") : message_; }
  const std::string& message() const { return message_; }

  friend bool operator==(const AppError&, const AppError&) = default;
  // Readable in test failures.
  friend std::ostream& operator<<(std::ostream& os, const AppError& e) {
    return os << "AppError(" << static_cast<int>(e.kind_) << ", \"" << e.text() << "\")";
  }

 private:
  Kind kind_;
  std::string message_;
};

template <class T>
using Result = tl::expected<T, AppError>;
using tl::unexpected;

inline AppError cancelled() { return {AppError::Kind::cancelled, {}}; }
inline AppError io(std::string message) { return {AppError::Kind::io, std::move(message)}; }
inline AppError remote(std::string message) { return {AppError::Kind::remote, std::move(message)}; }
inline AppError other(std::string message) { return {AppError::Kind::other, std::move(message)}; }
inline AppError not_implemented() { return other("Not implemented"); }

// The system's description of an errno value followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The what() of a task's escaped exception, or "unknown exception" for anything else thrown.
// REQUIRES: `e` holds an exception.
std::string exception_text(const std::exception_ptr& e);

// EINTR and Asio's operation_aborted become a cancellation; any other system error an Io
// failure with os_error_text. Errors of other categories keep their own message.
AppError from_error_code(const std::error_code& ec);
// An errno from a system call. ECANCELED here is the system's own I/O failure, not an
// interruption: only Asio's aborted operations (from_error_code) read as cancelled.
AppError from_errno(int err);

}  // namespace common
