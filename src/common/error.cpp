/*
 * Turns errno values, error codes and exceptions into text or an AppError. from_errno hands over
 * to from_error_code, which picks out cancellations first and words system values through
 * os_error_text.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/error.hpp>

namespace common {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

AppError from_error_code(const std::error_code& ec) {
  if (ec == std::errc::interrupted || ec == std::errc::operation_canceled) return cancelled();
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io(os_error_text(ec.value()));
  }
  return io(ec.message());
}

AppError from_errno(int err) {
  // Must come before the call below: from_error_code would match this value as operation_canceled
  // and return a cancellation.
  if (err == ECANCELED) return io(os_error_text(err));
  return from_error_code({err, std::system_category()});
}

}  // namespace common
