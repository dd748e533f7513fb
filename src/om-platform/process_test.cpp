#include "om-platform/process.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "om-platform/testing/test_support.hpp"

namespace om_platform::process {
namespace {

using om_platform::testing::read_text;
using om_platform::testing::TempDir;
using om_platform::testing::wait_until;
using om_platform::testing::write_text;

TEST(SpawnDetached, PassesArgumentsWithoutAShellAndReapsTheChild) {
  TempDir t;
  // Prints its argument count, its arguments and whether it holds our stray descriptor.
  write_text(t / "show-args",
             "#!/bin/sh\n"
             "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done;\n"
             "  [ -e /proc/$$/fd/$OMB_STRAY_FD ] && echo leaked; echo end; } > \"$1.out\"\n",
             0755);
  const std::string odd = t / "file with spaces; $(touch pwned) `touch pwned2` 'q'";
  const int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
  ::setenv("OMB_STRAY_FD", std::to_string(stray).c_str(), 1);
  auto pid = spawn_detached({t / "show-args", odd});
  ::close(stray);
  ASSERT_TRUE(pid);
  ASSERT_TRUE(wait_until([&] { return read_text(odd + ".out").value_or("").ends_with("end\n"); }));
  EXPECT_EQ(*read_text(odd + ".out"), "1\n[" + odd + "]\nend\n");
  EXPECT_FALSE(testing::exists_nofollow(t / "pwned"));
  EXPECT_FALSE(testing::exists_nofollow("pwned2"));
  // A zombie still answers kill(pid, 0); a reaped child does not.
  EXPECT_TRUE(wait_until([&] { return ::kill(*pid, 0) != 0 && errno == ESRCH; }));
}

TEST(SpawnDetached, AMissingProgramStartsNothing) {
  TempDir t;
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", t.path().c_str(), 1);
  auto pid = spawn_detached({"xdg-open", "/tmp"});
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(pid);
  EXPECT_FALSE(spawn_detached({}));
}

}  // namespace
}  // namespace om_platform::process
