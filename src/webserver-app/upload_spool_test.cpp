#include "webserver-app/upload_spool.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace omb_webserver {
namespace {

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 97);
  return s;
}

// A disk that takes nothing until the test reads: a pipe nobody drains yet. The caller's
// writes return at once while a batch is stuck, ready() tells it to wait, and the resume
// comes when the batch is through; nothing is lost or reordered.
TEST(UploadSpool, ASlowDiskNeverHoldsTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::UniqueFd read_end(fds[0]);
  auto spool = std::make_unique<UploadSpool>(common::UniqueFd(fds[1]));
  const std::string first = pattern(UploadSpool::kBatch, 'a');
  const std::string second = pattern(UploadSpool::kBatch + 5, 'b');
  const std::string tail = pattern(1000, 'c');

  // Each call returns although the pipe is full: the first batch waits in the pool.
  auto writes = std::async(std::launch::async, [&] {
    EXPECT_EQ(spool->write(first), std::nullopt);
    EXPECT_EQ(spool->write(second), std::nullopt);
  });
  ASSERT_EQ(writes.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  writes.get();
  std::promise<void> resumed;
  EXPECT_FALSE(spool->ready([&resumed] { resumed.set_value(); }));

  std::string drained;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
      if (n <= 0) return;
      drained.append(buf, static_cast<std::size_t>(n));
    }
  });
  resumed.get_future().wait();
  EXPECT_TRUE(spool->ready([] { ADD_FAILURE() << "resumed again"; }));
  EXPECT_EQ(spool->write(tail), std::nullopt);  // starts the second batch
  EXPECT_EQ(spool->flush(), std::nullopt);
  EXPECT_EQ(spool->size(), first.size() + second.size() + tail.size());
  spool.reset();  // closes the pipe: the reader sees its end
  reader.join();
  EXPECT_TRUE(drained == first + second + tail);
}

// A batch that cannot be written fails the next write and the flush with the system's text.
TEST(UploadSpool, AFailedBatchIsReported) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);  // writing into the pipe now fails with EPIPE
  std::signal(SIGPIPE, SIG_IGN);
  UploadSpool spool{common::UniqueFd(fds[1])};
  EXPECT_EQ(spool.write(pattern(UploadSpool::kBatch, 'x')), std::nullopt);
  const auto flushed = spool.flush();
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace omb_webserver
