#include "panel-server/term_mirror.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace panel_server {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

std::shared_ptr<const Bytes> chunk(std::string text) {
  return std::make_shared<const Bytes>(std::move(text));
}

TEST(TermScrollback, TrimsWholeOldestChunksToTheLimit) {
  struct Case {
    std::string_view name;
    std::vector<std::size_t> sizes;
  };
  // 128 chunks of 2048 bytes are exactly 262,144, so nothing is dropped; with 200 chunks the
  // oldest 72 go.
  const Case cases[] = {
      {"exactly the limit in full chunks", std::vector<std::size_t>(128, 2048)},
      {"past the limit in full chunks", std::vector<std::size_t>(200, 2048)},
      {"uneven sizes",
       [] {
         std::vector<std::size_t> v;
         // Sizes from 1 to 2048 in scattered order, beginning 1, 1776, 1503, so that the cut
         // rarely falls on the exact limit.
         for (std::size_t i = 0; i < 600; ++i) v.push_back(1 + (i * 7919) % 2048);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TermScrollback sb;
    std::vector<std::string> all;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      all.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
      EXPECT_EQ(sb.append(chunk(all.back())), i);
    }
    EXPECT_EQ(sb.next_seq(), c.sizes.size());
    EXPECT_LE(sb.total_bytes(), kScrollbackLimit);
    // The snapshot is exactly the newest chunks from first_seq on, and one more would not fit.
    std::string want;
    for (std::size_t i = sb.first_seq(); i < all.size(); ++i) want += all[i];
    EXPECT_EQ(sb.snapshot(), want);
    EXPECT_EQ(sb.total_bytes(), want.size());
    if (sb.first_seq() > 0) {
      // Guards against trimming too much: the newest dropped chunk would not have fitted beside
      // those kept.
      EXPECT_GT(want.size() + all[sb.first_seq() - 1].size(), kScrollbackLimit);
    }
  }
}

TEST(TermMirror, AttachBeforeAnyOutputIsEmpty) {
  TermMirror::Output output(1024);
  net::io_context ioc;
  // The io_context is never run, so the mirror task does not get to its first receive; attaching
  // works without it.
  auto mirror = TermMirror::start(output, ioc.get_executor());
  auto a = mirror->attach();
  EXPECT_EQ(a.snapshot, "");
  EXPECT_EQ(a.start_seq, 0u);
}

// Reads `live` until the chunk numbered `last` arrived, keeping those from `start` on.
// `progress` holds the number of the last chunk received.
net::awaitable<std::string> read_live(common::BroadcastReceiver<NumberedChunk> live,
                                      std::uint64_t start, std::uint64_t last, bool* lagged,
                                      std::atomic<std::int64_t>* progress) {
  std::string out;
  for (;;) {
    auto got = co_await live.recv();
    // Stored for chunks below `start` too, because the sender waits for this number to advance.
    if (got) progress->store(static_cast<std::int64_t>(got->seq));
    if (!got) {
      if (got.error().is_lagged()) {
        *lagged = true;
        continue;
      }
      co_return out;
    }
    if (got->seq >= start) out += *got->bytes;
    // The senders stay open, so waiting for the channel to close would never end. The number of
    // the last chunk is what finishes the reader.
    if (got->seq == last) co_return out;
  }
}

TEST(TermMirror, SocketsAttachingWhileOutputStreamsSeeEveryChunkOnce) {
  TermMirror::Output left_output(1024);
  TermMirror::Output right_output(1024);
  auto mirrors = start_term_mirrors(left_output, right_output);
  constexpr int kChunks = 3000;
  std::string all;
  // The whole stream is 16,890 bytes, far under the scrollback limit, so each reader can be held
  // to the full text from chunk 0.
  for (int i = 0; i < kChunks; ++i) all += "<" + std::to_string(i) + ">";

  // Held by unique_ptr: the coroutine keeps pointers to `lagged` and `progress`, which must not
  // move when the vector grows.
  struct Reader {
    std::string snapshot;
    std::future<std::string> live;
    bool lagged = false;
    std::atomic<std::int64_t> progress{-1};
  };
  std::vector<std::unique_ptr<Reader>> readers;
  net::io_context readers_ioc;
  // Without it run() could return before the first reader is spawned, and no reader would ever
  // run.
  auto work = net::make_work_guard(readers_ioc);
  std::thread reader_thread([&] { readers_ioc.run(); });

  // Falling behind is allowed to skip chunks; here the sender waits for the slowest reader so
  // that a loaded machine cannot make anyone fall behind.
  const auto wait_for_readers = [&readers](int next) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (const auto& r : readers) {
      // For chunk 100 the sender waits until each reader has reached 36. That gap of 64 stays well
      // inside the mirror channel's 256. The deadline turns a stuck reader into a failed test
      // instead of a hang.
      while (r->progress.load() < next - 64 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100us);
      }
    }
  };
  for (int i = 0; i < kChunks; ++i) {
    wait_for_readers(i);
    left_output.send("<" + std::to_string(i) + ">");
    // Readers join after chunks 0, 700, 1400, 2100 and 2800, right after the send, when the mirror
    // may or may not have taken that chunk yet.
    if (i % 700 == 0) {
      auto a = mirrors.left->attach();
      auto r = std::make_unique<Reader>();
      r->snapshot = std::move(a.snapshot);
      // The snapshot counts as received. The cast comes before the subtraction so that a start of
      // 0 gives -1 and does not wrap.
      r->progress.store(static_cast<std::int64_t>(a.start_seq) - 1);
      auto live = read_live(std::move(a.live), a.start_seq, kChunks - 1, &r->lagged, &r->progress);
      r->live = net::co_spawn(readers_ioc, std::move(live), net::use_future);
      readers.push_back(std::move(r));
    }
  }
  for (auto& r : readers) {
    if (r->live.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a reader never saw the last chunk";
      // Calling get() here would block for good.
      continue;
    }
    const std::string seen = r->snapshot + r->live.get();
    // `lagged` is a plain bool written on the reader thread; get() above has made that write
    // visible.
    EXPECT_FALSE(r->lagged);
    // Nothing was trimmed yet (the stream is far below the limit): from the first chunk on.
    EXPECT_EQ(seen, all);
  }
  // The right side saw nothing of it.
  auto right = mirrors.right->attach();
  EXPECT_EQ(right.snapshot, "");
  EXPECT_EQ(right.start_seq, 0u);
  auto again = mirrors.left->attach();
  EXPECT_EQ(again.start_seq, static_cast<std::uint64_t>(kChunks));
  work.reset();
  // Lets the thread leave even if a reader is stuck; it must be joined before the io_context and
  // the readers go.
  readers_ioc.stop();
  reader_thread.join();
}

// The terminal's output waits for sockets that keep reading; one that stops is let go after the
// grace and skips, and the reading one still gets every chunk in order.
TEST(TermMirror, ASocketThatStopsReadingIsLetGoAndTheOthersLoseNothing) {
  constexpr int kChunks = 5000;
  TermMirror::Output output(1024);
  TermMirrorRuntime runtime;
  // A grace far beyond any pause of a thread that keeps reading, even on a loaded machine.
  auto mirror = TermMirror::start(output, runtime.executor(), 500ms);
  runtime.run();
  auto stopped = mirror->attach();
  auto reading = mirror->attach();

  net::io_context readers_ioc;
  bool lagged = false;
  std::atomic<std::int64_t> progress{-1};
  auto live = net::co_spawn(readers_ioc,
                            read_live(std::move(reading.live), 0, kChunks - 1, &lagged, &progress),
                            net::use_future);
  std::thread reader_thread([&] { readers_ioc.run(); });

  // The terminal's side, as the hub's pump sends: waiting while the mirror has no room.
  net::io_context terminal_ioc;
  auto pump = [](TermMirror::Output out) -> net::awaitable<void> {
    for (int i = 0; i < kChunks; ++i) {
      EXPECT_TRUE(co_await out.send_when_room("<" + std::to_string(i) + ">"));
    }
  };
  net::co_spawn(terminal_ioc, pump(output), net::detached);
  std::thread terminal_thread([&] { terminal_ioc.run(); });

  std::string all;
  for (int i = 0; i < kChunks; ++i) all += "<" + std::to_string(i) + ">";
  ASSERT_EQ(live.wait_for(60s), std::future_status::ready) << "the reading socket was held up";
  EXPECT_EQ(live.get(), all);
  EXPECT_FALSE(lagged);
  terminal_thread.join();
  reader_thread.join();

  // The stopped socket reads again: it was told it lagged, then has the newest chunks.
  net::io_context late_ioc;
  bool late_lagged = false;
  std::atomic<std::int64_t> late_progress{-1};
  auto late = net::co_spawn(
      late_ioc, read_live(std::move(stopped.live), 0, kChunks - 1, &late_lagged, &late_progress),
      net::use_future);
  late_ioc.run();
  const std::string tail = late.get();
  EXPECT_TRUE(late_lagged);
  EXPECT_LT(tail.size(), all.size());
  EXPECT_TRUE(all.ends_with(tail)) << tail.substr(0, 40);
}

}  // namespace
}  // namespace panel_server
