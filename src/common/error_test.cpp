/*
 * Checks how errors are classified and worded, using tables of inputs and the AppError expected
 * for them. The comparisons go through AppError's equality, so kind and message must both match,
 * and SCOPED_TRACE names the failing row in the loops. The expected texts contain Linux errno
 * numbers and glibc's English wording, so they depend on that platform.
 */
#include "common/error.hpp"

#include <cerrno>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace common {
namespace {

TEST(AppError, TextForms) {
  EXPECT_EQ(cancelled().text(), "Cancelled");
  EXPECT_EQ(other("Not implemented").text(), "Not implemented");
  EXPECT_EQ(remote("550 denied").text(), "550 denied");
}

TEST(AppError, FromSystemErrors) {
  struct Case {
    int err;
    AppError want;
  };
  // EINTR and ECANCELED both sound like interruptions but must part ways: EINTR becomes a
  // cancellation with an empty message, while ECANCELED stays an io error that shows its number,
  // 125.
  const Case cases[] = {
      {EINTR, cancelled()},
      {ENOENT, io("No such file or directory (os error 2)")},
      {EACCES, io("Permission denied (os error 13)")},
      {EXDEV, io("Invalid cross-device link (os error 18)")},
      {EADDRINUSE, io("Address already in use (os error 98)")},
      {ECANCELED, io("Operation canceled (os error 125)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(from_errno(c.err), c.want);
  }
}

TEST(AppError, FromErrorCodes) {
  struct Case {
    std::string_view name;
    boost::system::error_code ec;
    AppError want;
  };
  // Boost codes reach from_error_code through their conversion to std::error_code. The eof row
  // belongs to a category of Asio's own, so it bypasses os_error_text and gets no number.
  const Case cases[] = {
      {"asio aborted operation", boost::asio::error::operation_aborted, cancelled()},
      {"generic interrupted",
       boost::system::errc::make_error_code(boost::system::errc::interrupted), cancelled()},
      {"asio connection refused", boost::asio::error::connection_refused,
       io("Connection refused (os error 111)")},
      {"generic no such file",
       boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory),
       io("No such file or directory (os error 2)")},
      {"not a system error keeps its message", boost::asio::error::eof, io("End of file")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(from_error_code(c.ec), c.want);
  }
  // Codes built by the standard library must give the same answers without the Boost conversion.
  EXPECT_EQ(from_error_code(std::make_error_code(std::errc::interrupted)), cancelled());
  EXPECT_EQ(from_error_code(std::make_error_code(std::errc::permission_denied)),
            io("Permission denied (os error 13)"));
}

TEST(AppError, KindsAndTexts) {
  struct Case {
    AppError error;
    AppError::Kind kind;
    std::string_view text;
  };
  const Case cases[] = {
      {cancelled(), AppError::Kind::cancelled, "Cancelled"},
      {io("No parent directory found"), AppError::Kind::io, "No parent directory found"},
      {remote("530 Login incorrect."), AppError::Kind::remote, "530 Login incorrect."},
      {not_implemented(), AppError::Kind::other, "Not implemented"},
      {other(""), AppError::Kind::other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.is_cancelled(), c.kind == AppError::Kind::cancelled);
  }
  // Equal text is not enough for equality: the kind must agree too.
  EXPECT_NE(io("x"), other("x"));
}

TEST(ExceptionText, StandardExceptionsGiveTheirWhatOthersAFixedText) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(std::runtime_error("disk gone"))), "disk gone");
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace common
