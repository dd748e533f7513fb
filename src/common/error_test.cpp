#include "common/error.hpp"

#include <cerrno>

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
  const Case cases[] = {
      {EINTR, cancelled()},
      {ENOENT, io("No such file or directory (os error 2)")},
      {EACCES, io("Permission denied (os error 13)")},
      {EXDEV, io("Invalid cross-device link (os error 18)")},
      {EADDRINUSE, io("Address already in use (os error 98)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(from_errno(c.err), c.want);
  }
}

}  // namespace
}  // namespace common
