/*
 * Exercises a bounded channel, a one-shot channel and a broadcast channel whose waiting operations
 * are Boost.Asio coroutines. Single-threaded tests drive an io_context to the end with run(), or
 * step it with poll() to check the state while a coroutine is suspended. Threaded tests start
 * std::threads and compare results after joining them. Closing follows ownership: an end moved
 * into a coroutine goes when its frame goes, so a sender left behind in a test body would keep a
 * reader's loop from ending. Cancellation is produced by racing an operation against a short
 * timer.
 */
#include "common/channel.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace common {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Drives a coroutine to its end from plain test code. run() returns only when the context is out
// of work, so coroutines spawned on it earlier have finished too. restart() lets a test use the
// same context again, and get() rethrows whatever the coroutine threw.
template <class T>
T run(net::io_context& ioc, net::awaitable<T> coro) {
  auto fut = net::co_spawn(ioc, std::move(coro), net::use_future);
  ioc.run();
  ioc.restart();
  return fut.get();
}

// Lets the other coroutines of the same io_context run for a while.
net::awaitable<void> yield_a_few(int times = 10) {
  // Posting puts this coroutine behind the handlers already queued, so those run first. The count
  // is a number of trips through the queue, not a time, and zero does not suspend at all.
  for (int i = 0; i < times; ++i) co_await net::post(net::use_awaitable);
}

// ---------------------------------------------------------------- bounded channel

TEST(Channel, ClosesOnlyWhenEverySenderIsGoneAndTheBufferIsDrained) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<std::vector<std::optional<int>>> {
    auto [tx, rx] = make_channel<int>(4);
    Sender<int> copy = tx;
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await copy.send(2));
    tx.reset();  // the copy still holds it open
    std::vector<std::optional<int>> got;
    got.push_back(co_await rx.recv());
    // Sending still works through the copy after the original was reset.
    EXPECT_TRUE(co_await copy.send(3));
    copy.reset();  // closed, but 2 and 3 are still buffered
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());
    got.push_back(co_await rx.recv());
    // One receive more than needed: the end is a lasting state, so asking again gives nullopt
    // again instead of waiting.
    got.push_back(co_await rx.recv());
    co_return got;
  };
  const std::vector<std::optional<int>> want = {1, 2, 3, std::nullopt, std::nullopt};
  EXPECT_EQ(run(ioc, coro()), want);
}

TEST(Channel, ReceiverWaitingOnEmptyChannelWakesWhenLastSenderGoes) {
  net::io_context ioc;
  auto [tx, rx] = make_channel<int>(2);
  bool ended = false;
  // The receiver is a parameter, not a capture, because parameters live in the coroutine frame
  // while captures live in the lambda object. It therefore stays alive exactly as long as the
  // coroutine does.
  auto consumer = [](Receiver<int> r, bool& done) -> net::awaitable<void> {
    auto v = co_await r.recv();
    EXPECT_FALSE(v);
    done = true;
  };
  net::co_spawn(ioc, consumer(std::move(rx), ended), net::detached);
  // poll() runs what is ready and returns, which leaves the consumer suspended in recv(). The
  // unfinished coroutine still counts as work, so the context does not stop and can be polled and
  // run again without restart().
  ioc.poll();
  EXPECT_FALSE(ended);
  Sender<int> copy = tx;
  tx.reset();
  ioc.poll();
  EXPECT_FALSE(ended);  // a copy still counts
  copy.reset();
  ioc.run();
  EXPECT_TRUE(ended);
}

TEST(Channel, SendWaitsWhileFullAndKeepsOrder) {
  net::io_context ioc;
  auto [tx, rx] = make_channel<int>(2);
  int sent = 0;
  // The sender belongs to the producer's frame. When the loop is done the frame goes, the channel
  // closes, and that ends the consumer's loop.
  auto producer = [](Sender<int> s, int& count) -> net::awaitable<void> {
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(co_await s.send(i));
      ++count;
    }
  };
  auto consumer = [](Receiver<int> r, const int& count) -> net::awaitable<std::vector<int>> {
    // Gives the producer, spawned first, time to run until it blocks. With capacity 2 the values 0
    // and 1 are buffered and counted, and the send of 2 is suspended before its increment.
    co_await yield_a_few();
    EXPECT_EQ(count, 2);  // the third send waits for room
    std::vector<int> got;
    while (auto v = co_await r.recv()) got.push_back(*v);
    co_return got;
  };
  net::co_spawn(ioc, producer(std::move(tx), sent), net::detached);
  auto got = run(ioc, consumer(std::move(rx), sent));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(sent, 6);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    rx.reset();
    // The buffer of one still held a value when the receiver went, so this also shows that the
    // send fails at once instead of waiting for room that nobody can make.
    EXPECT_FALSE(co_await tx.send(2));
    // Default-constructed ends belong to no channel. Using them behaves like using a closed one:
    // both calls return without waiting.
    Sender<int> empty_tx;
    Receiver<int> empty_rx;
    EXPECT_FALSE(co_await empty_tx.send(3));
    EXPECT_FALSE(co_await empty_rx.recv());
  };
  run(ioc, coro());
}

TEST(Channel, SenderWaitingOnFullChannelFailsWhenTheReceiverGoes) {
  net::io_context ioc;
  auto [tx, rx] = make_channel<int>(1);
  std::vector<bool> results;
  auto producer = [](Sender<int> s, std::vector<bool>& out) -> net::awaitable<void> {
    out.push_back(co_await s.send(1));
    out.push_back(co_await s.send(2));  // waits: full
  };
  net::co_spawn(ioc, producer(std::move(tx), results), net::detached);
  ioc.poll();
  // A single entry shows that the second send has neither succeeded nor failed yet.
  EXPECT_EQ(results, std::vector<bool>{true});
  // Nothing else could wake the suspended send. Were it left waiting, the run() below would not
  // return.
  rx.reset();
  ioc.run();
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

// What the command channel carries: a request with its one-shot reply.
struct Request {
  int n = 0;
  // Destroying a request that was not answered closes its reply, so whoever waits for the answer
  // wakes with nullopt instead of waiting on.
  OneshotSender<int> reply;
};

TEST(Channel, DroppingTheReceiverClosesTheRepliesOfBufferedRequests) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<std::optional<int>> {
    auto [tx, rx] = make_channel<Request>(4);
    auto [reply_tx, reply_rx] = oneshot<int>();
    Request req{7, std::move(reply_tx)};
    EXPECT_TRUE(co_await tx.send(std::move(req)));
    // The buffered request has to be destroyed here, together with its reply sender. The channel's
    // own sender is still alive, so a buffer that lasted until that one went would leave the
    // receive below waiting forever.
    rx.reset();
    co_return co_await reply_rx.recv();
  };
  EXPECT_EQ(run(ioc, coro()), std::nullopt);
}

TEST(Channel, CancelledReceiveConsumesNothing) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<void> {
    auto [tx, rx] = make_channel<int>(4);
    net::steady_timer timer(co_await net::this_coro::executor, 5ms);
    // The operator runs both operations, cancels the one that loses and gives a variant whose
    // index names the winner: 0 for the receive, 1 for the timer. Nothing has been sent, so only
    // the timer can finish.
    auto first = co_await (rx.recv() || timer.async_wait(net::use_awaitable));
    EXPECT_EQ(first.index(), 1u);  // the timer won
    EXPECT_TRUE(co_await tx.send(5));
    EXPECT_EQ(co_await rx.recv(), 5);  // not taken by the cancelled receive
  };
  run(ioc, coro());
}

TEST(Channel, CancelledSendDeliversNothing) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<void> {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    net::steady_timer timer(co_await net::this_coro::executor, 5ms);
    // The buffer is full and nobody reads, so the send of 2 can only wait until the timer cancels
    // it.
    auto r = co_await (tx.send(2) || timer.async_wait(net::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    // Closing the channel lets the last receive end. It gives nullopt only if the cancelled 2 left
    // no trace in the buffer.
    tx.reset();
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  };
  run(ioc, coro());
}

// Several producer threads, each with its own io_context, through copies of one sender into
// a small channel on the "main" io_context; every request gets a reply except every 7th,
// which is dropped unanswered.
TEST(Channel, ManyProducerThreadsWithReplies) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  net::io_context main_ioc;
  auto [tx, rx] = make_channel<std::pair<int, Request>>(8);

  std::atomic<int> replies{0}, closed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The copy of the sender is made on this thread, before the new one starts, so the channel
    // cannot close between two thread starts. The lambda is mutable because it moves that copy on
    // into the coroutine.
    threads.emplace_back([t, sender = tx, &replies, &closed]() mutable {
      net::io_context ioc;
      auto producer = [](int id, Sender<std::pair<int, Request>> s, std::atomic<int>& ok,
                         std::atomic<int>& none) -> net::awaitable<void> {
        for (int i = 0; i < kPerThread; ++i) {
          auto [reply_tx, reply_rx] = oneshot<int>();
          std::pair<int, Request> msg{id, Request{i, std::move(reply_tx)}};
          EXPECT_TRUE(co_await s.send(std::move(msg)));
          // Waiting for the answer before the next request means a producer has one request under
          // way at a time.
          auto answer = co_await reply_rx.recv();
          if (i % 7 == 0) {
            EXPECT_FALSE(answer);
            ++none;
          } else {
            EXPECT_EQ(answer, i * 2);
            ++ok;
          }
        }
      };
      net::co_spawn(ioc, producer(t, std::move(sender), replies, closed), net::detached);
      ioc.run();
    });
  }
  // Without this the consumer's loop would never end, because run() below blocks while this
  // function still holds a sender.
  tx.reset();  // only the producers' copies remain

  auto consumer = [](Receiver<std::pair<int, Request>> r) -> net::awaitable<std::map<int, int>> {
    std::map<int, int> next;  // per producer: the next number expected
    // The message lives for one pass of the loop. When a request is not answered, its reply sender
    // is destroyed at the end of the pass, and that is what wakes the producer with nullopt.
    while (auto msg = co_await r.recv()) {
      auto& [id, req] = *msg;
      // A missing map entry starts at 0, which is also the first number of a producer. Requests of
      // different producers may interleave, but those of one producer must arrive in order.
      EXPECT_EQ(req.n, next[id]);
      next[id] = req.n + 1;
      if (req.n % 7 != 0) req.reply.send(req.n * 2);
    }
    co_return next;
  };
  auto next = run(main_ioc, consumer(std::move(rx)));
  // The counters are updated after a reply arrives, possibly later than the consumer's end, so
  // they are final only once the threads are joined.
  for (auto& th : threads) th.join();

  ASSERT_EQ(next.size(), static_cast<std::size_t>(kThreads));
  for (auto& [id, n] : next) EXPECT_EQ(n, kPerThread) << id;
  // Rounds up, because 0 is a multiple of 7 too. For 1500 requests the dropped ones are 0, 7, ...,
  // 1498, which is 215, and (1500 + 6) / 7 gives 215. That makes 860 closed and 5140 answered over
  // four threads.
  const int dropped_per_thread = (kPerThread + 6) / 7;
  EXPECT_EQ(closed.load(), kThreads * dropped_per_thread);
  EXPECT_EQ(replies.load(), kThreads * (kPerThread - dropped_per_thread));
}

// The receiver on another thread: values sent from the main thread wake it there.
TEST(Channel, ReceiverOnAnotherThread) {
  // Room for 3 against 1000 values, so the two threads depend on each other's progress throughout.
  auto [tx, rx] = make_channel<int>(3);
  std::vector<int> got;
  // The vector is filled on this thread alone and read by the test after join(), so it needs no
  // lock.
  std::thread consumer([r = std::move(rx), &got]() mutable {
    net::io_context ioc;
    auto coro = [](Receiver<int> rcv, std::vector<int>& out) -> net::awaitable<void> {
      while (auto v = co_await rcv.recv()) out.push_back(*v);
    };
    net::co_spawn(ioc, coro(std::move(r), got), net::detached);
    ioc.run();
  });
  net::io_context ioc;
  auto producer = [](Sender<int> s) -> net::awaitable<void> {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(co_await s.send(i));
  };
  // The sender is moved into the coroutine, whose end closes the channel. That lets the other
  // thread's run() return, so join() must come after this call.
  run(ioc, producer(std::move(tx)));
  consumer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

// The receiving coroutine on a strand of an io_context that three threads run.
TEST(Channel, ReceiverOnAStrandOfAThreadedContext) {
  constexpr int kProducers = 3, kEach = 2000;
  auto [tx, rx] = make_channel<int>(4);
  std::vector<std::thread> producers;
  for (int t = 0; t < kProducers; ++t) {
    producers.emplace_back([s = tx, t]() mutable {
      net::io_context ioc;
      auto coro = [](Sender<int> snd, int base) -> net::awaitable<void> {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(co_await snd.send(base + i));
      };
      // Producer t sends the range from t * 2000 up to t * 2000 + 1999. Together they cover 0 to
      // 5999 without a gap or a repeat.
      net::co_spawn(ioc, coro(std::move(s), t * kEach), net::detached);
      ioc.run();
    });
  }
  tx.reset();
  net::io_context ioc(3);
  // The strand runs the consumer's resumptions one at a time, whichever of the three threads picks
  // them up. This is why its plain local counters need no atomics.
  auto strand = net::make_strand(ioc);
  auto consumer = [](Receiver<int> r) -> net::awaitable<long long> {
    long long sum = 0;
    int inside = 0;
    while (auto v = co_await r.recv()) {
      EXPECT_EQ(++inside, 1);  // never two resumptions at once
      sum += *v;
      --inside;
    }
    co_return sum;
  };
  // Spawned before the runner threads start: a context without work would make their run() return
  // at once. The unfinished consumer then keeps them inside until the channel closes.
  auto fut = net::co_spawn(strand, consumer(std::move(rx)), net::use_future);
  std::vector<std::thread> runners;
  for (int i = 0; i < 3; ++i) runners.emplace_back([&ioc] { ioc.run(); });
  for (auto& t : producers) t.join();
  for (auto& t : runners) t.join();
  const long long n = kProducers * kEach;
  // The sum of 0 to n - 1. With n = 6000 it is 17997000, and a single lost or doubled value other
  // than 0 would change it.
  EXPECT_EQ(fut.get(), n * (n - 1) / 2);
}

// A flag set when the coroutine frame that holds it is destroyed.
struct FrameGone {
  explicit FrameGone(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  // Spelled out because the declared destructor would otherwise suppress it. Moving empties the
  // source's pointer, so the husks left by passing a guard into a coroutine do not set the flag;
  // only the last holder does.
  FrameGone(FrameGone&&) noexcept = default;
  // Shared with the test, which reads the flag after the frame and its context are gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~FrameGone() {
    if (flag) *flag = true;
  }
};

TEST(Channel, WaiterContextDestroyedBeforeTheValueArrives) {
  auto [tx, rx] = make_channel<int>(1);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  {
    net::io_context ioc;
    auto consumer = [](Receiver<int> r, FrameGone guard) -> net::awaitable<void> {
      (void)guard;
      // Suspends here for good. Destroying the context destroys the suspended frame, and with it
      // the receiver and the guard.
      co_await r.recv();
      ADD_FAILURE() << "resumed after its io_context was destroyed";
    };
    net::co_spawn(ioc, consumer(std::move(rx), FrameGone{gone}), net::detached);
    ioc.poll();
    EXPECT_FALSE(*gone);
  }
  EXPECT_TRUE(*gone);  // the waiting coroutine went with its context
  // Its receiver went with it: sends fail, and nothing is posted into the dead context.
  net::io_context ioc;
  auto send = [](Sender<int> s) -> net::awaitable<bool> { co_return co_await s.send(1); };
  // The buffer is empty, so there would be room for the value. The false can only come from the
  // receiver being gone.
  EXPECT_FALSE(run(ioc, send(std::move(tx))));
}

// ---------------------------------------------------------------- one-shot

TEST(Oneshot, Cases) {
  // The ends are passed by reference, so a case can reset or replace them while the loop below
  // keeps owning them until the coroutine has finished.
  struct Case {
    std::string name;
    // Acts on the two ends; returns what the receiver gets.
    std::function<net::awaitable<std::optional<int>>(OneshotSender<int>&, OneshotReceiver<int>&)>
        act;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"value before the receive",
       [](OneshotSender<int>& s, OneshotReceiver<int>& r) -> net::awaitable<std::optional<int>> {
         EXPECT_TRUE(s.send(3));
         co_return co_await r.recv();
       },
       3},
      {"sender destroyed without a value",
       [](OneshotSender<int>& s, OneshotReceiver<int>& r) -> net::awaitable<std::optional<int>> {
         // Closed before the receive begins, so the receive finds the end already there and need
         // not be woken.
         s.reset();
         co_return co_await r.recv();
       },
       std::nullopt},
      {"at most one value",
       [](OneshotSender<int>& s, OneshotReceiver<int>& r) -> net::awaitable<std::optional<int>> {
         EXPECT_TRUE(s.send(1));
         // Refused although the first value has not been read yet: the limit is one value in the
         // sender's life, not one at a time.
         EXPECT_FALSE(s.send(2));
         EXPECT_EQ(co_await r.recv(), 1);
         co_return co_await r.recv();  // already received: closed
       },
       std::nullopt},
      {"send after the receiver is gone",
       [](OneshotSender<int>& s, OneshotReceiver<int>& r) -> net::awaitable<std::optional<int>> {
         r.reset();
         EXPECT_FALSE(s.send(1));
         co_return co_await r.recv();
       },
       std::nullopt},
      {"move-assigning over a sender closes the old one",
       [](OneshotSender<int>& s, OneshotReceiver<int>& r) -> net::awaitable<std::optional<int>> {
         auto other = oneshot<int>();
         // From here on s feeds the other pair. The sender it held before is let go without a
         // value, so r gets nullopt while 9 goes to the other receiver.
         s = std::move(other.sender);
         EXPECT_TRUE(s.send(9));
         EXPECT_EQ(co_await other.receiver.recv(), 9);
         co_return co_await r.recv();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(run(ioc, c.act(tx, rx)), c.want);
  }
}

TEST(Oneshot, WaitingReceiverWakesOnValueOrOnClose) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer);
    net::io_context ioc;
    auto [tx, rx] = oneshot<std::string>();
    // Two layers tell two things apart: the outer one is empty until the waiter has resumed, the
    // inner one is what the receive returned, which may itself be empty.
    std::optional<std::optional<std::string>> got;
    auto wait = [](OneshotReceiver<std::string> r,
                   std::optional<std::optional<std::string>>& out) -> net::awaitable<void> {
      out = co_await r.recv();
    };
    net::co_spawn(ioc, wait(std::move(rx), got), net::detached);
    ioc.poll();
    EXPECT_FALSE(got);
    if (answer) {
      EXPECT_TRUE(tx.send("ok"));
    } else {
      // Assigning an empty sender over the live one closes it, just as destroying it would.
      tx = OneshotSender<std::string>();
    }
    ioc.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, answer ? std::optional<std::string>("ok") : std::nullopt);
  }
}

TEST(Oneshot, SentFromAnotherThread) {
  for (int round = 0; round < 200; ++round) {
    net::io_context ioc;
    auto [tx, rx] = oneshot<int>();
    // The thread races with the start of the receive below, so over the rounds the value or the
    // close may come before the wait or during it. Both must give the same result.
    std::thread other([s = std::move(tx), round]() mutable {
      if (round % 2) s.send(round);  // even rounds: destroyed unanswered
    });
    auto wait = [](OneshotReceiver<int> r) -> net::awaitable<std::optional<int>> {
      co_return co_await r.recv();
    };
    auto got = run(ioc, wait(std::move(rx)));
    other.join();
    EXPECT_EQ(got, round % 2 ? std::optional<int>(round) : std::nullopt);
  }
}

TEST(Oneshot, CancelledReceiveLeavesTheValueForTheNextOne) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<void> {
    auto [tx, rx] = oneshot<int>();
    net::steady_timer timer(co_await net::this_coro::executor, 5ms);
    auto first = co_await (rx.recv() || timer.async_wait(net::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    // The cancelled wait must leave the pair open: the sender is still accepted and the same
    // receiver can wait again.
    EXPECT_TRUE(tx.send(4));
    EXPECT_EQ(co_await rx.recv(), 4);
  };
  run(ioc, coro());
}

// A request handler's thread stopped and its io_context destroyed while it waits for the
// reply; the main thread answers afterwards.
TEST(Oneshot, ReplyAfterTheWaitersContextWasDestroyed) {
  auto [tx, rx] = oneshot<int>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::thread server([r = std::move(rx), gone]() mutable {
    net::io_context ioc;
    auto wait = [](OneshotReceiver<int> rcv, FrameGone guard) -> net::awaitable<void> {
      (void)guard;
      co_await rcv.recv();
      ADD_FAILURE() << "resumed after its io_context was destroyed";
    };
    net::co_spawn(ioc, wait(std::move(r), FrameGone{gone}), net::detached);
    // Returns with the waiter suspended. The end of this lambda then destroys the context and the
    // frame that owns the receiver, before join() returns on the main thread.
    ioc.poll();
  });
  server.join();
  EXPECT_TRUE(*gone);
  // With the receiver gone the sender is told that nobody took the value.
  EXPECT_FALSE(tx.send(1));
}

// The same, racing: the answer comes while the waiter's context is being torn down. Whichever
// comes first, the waiter's frame goes with its context (the sanitizers watch for a touch of
// it afterwards), and a waiter that did resume got the value sent, which send then reports.
TEST(Oneshot, ReplyRacingTheWaitersShutdown) {
  for (int round = 0; round < 300; ++round) {
    auto [tx, rx] = oneshot<int>();
    std::atomic<bool> waiting{false};
    auto gone = std::make_shared<std::atomic<bool>>(false);
    // Rounds start at 0, so -1 can only mean that the waiter never resumed with a value.
    auto got = std::make_shared<std::atomic<int>>(-1);
    std::thread server([r = std::move(rx), &waiting, gone, got]() mutable {
      net::io_context ioc;
      auto wait = [](OneshotReceiver<int> rcv, FrameGone guard,
                     std::shared_ptr<std::atomic<int>> out) -> net::awaitable<void> {
        (void)guard;
        if (auto v = co_await rcv.recv()) *out = *v;
      };
      net::co_spawn(ioc, wait(std::move(r), FrameGone{gone}, got), net::detached);
      ioc.poll();
      // Set after the first poll, so the waiter is already suspended when the main thread sends.
      // The second poll gives the reply a chance to resume it before the context is destroyed.
      waiting = true;
      ioc.poll();
    });
    while (!waiting) std::this_thread::yield();
    const bool taken = tx.send(round);
    server.join();
    ASSERT_TRUE(*gone) << "round " << round;
    // Checked in one direction only. A send may succeed and the waiter still go before it resumes,
    // so a taken value with -1 here is allowed.
    if (*got != -1) {
      EXPECT_EQ(*got, round);
      EXPECT_TRUE(taken) << "round " << round;
    }
  }
}

// ---------------------------------------------------------------- broadcast

TEST(Broadcast, SendWithoutReceiverIsNotKept) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<void> {
    Broadcast<int> b(4);
    // The value is dropped, not stored for later: the receiver subscribed next starts with 2.
    EXPECT_FALSE(b.send(1));
    auto rx = b.subscribe();
    EXPECT_EQ(b.receiver_count(), 1u);
    EXPECT_TRUE(b.send(2));
    auto late = b.subscribe();  // sees only what comes after it
    EXPECT_TRUE(b.send(3));
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
    EXPECT_EQ(co_await late.recv(), 3);
    rx.reset();
    late.reset();
    EXPECT_EQ(b.receiver_count(), 0u);
    EXPECT_FALSE(b.send(4));
  };
  run(ioc, coro());
}

TEST(Broadcast, LaggingReceiverIsToldHowManyItMissed) {
  struct Case {
    std::string name;
    int capacity, sent;
    // The results in the order they are read, including lag notices and the closing one.
    std::vector<BroadcastResult<int>> want;
  };
  using E = BroadcastRecvError;
  const auto lag = [](std::uint64_t n) { return BroadcastResult<int>(tl::unexpect, E::lagged(n)); };
  const auto closed = BroadcastResult<int>(tl::unexpect, E::closed());
  const Case cases[] = {
      {"exactly the capacity behind", 4, 4, {0, 1, 2, 3, closed}},
      {"one more than the capacity", 4, 5, {lag(1), 1, 2, 3, 4, closed}},
      {"far behind", 3, 10, {lag(7), 7, 8, 9, closed}},
      {"capacity one", 1, 3, {lag(2), 2, closed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    auto coro = [](int capacity, int sent) -> net::awaitable<std::vector<BroadcastResult<int>>> {
      Broadcast<int> b(capacity);
      auto rx = b.subscribe();
      for (int i = 0; i < sent; ++i) EXPECT_TRUE(b.send(i));
      // Closing does not discard what is buffered. It only lets the loop below come to an end
      // after the remaining values.
      b.reset();
      std::vector<BroadcastResult<int>> got;
      for (;;) {
        got.push_back(co_await rx.recv());
        // A lag is an error result too, but the receiver goes on after it, so only the closed one
        // ends the loop.
        if (!got.back() && got.back().error().is_closed()) break;
      }
      co_return got;
    };
    EXPECT_EQ(run(ioc, coro(c.capacity, c.sent)), c.want);
  }
}

TEST(Broadcast, ClosedOnlyAfterTheLastSenderCopy) {
  net::io_context ioc;
  Broadcast<int> b(8);
  auto rx = b.subscribe();
  std::vector<BroadcastResult<int>> got;
  auto reader = [](BroadcastReceiver<int> r,
                   std::vector<BroadcastResult<int>>& out) -> net::awaitable<void> {
    for (;;) {
      out.push_back(co_await r.recv());
      if (!out.back()) co_return;
    }
  };
  net::co_spawn(ioc, reader(std::move(rx), got), net::detached);
  Broadcast<int> copy = b;
  EXPECT_TRUE(copy.send(1));
  b.reset();
  ioc.poll();
  EXPECT_EQ(got.size(), 1u);  // still waiting: the copy is a sender
  copy.reset();
  ioc.run();
  // Stops the test here if the end was not reported, since the lines below index both entries.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], 1);
  EXPECT_TRUE(got[1].error().is_closed());
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverHasThemOrIsGone) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<void> {
    Broadcast<std::shared_ptr<int>> b(8);
    auto a = b.subscribe();
    auto c = b.subscribe();
    auto value = std::make_shared<int>(1);
    std::weak_ptr<int> watch = value;
    // Moved in, so the test keeps only the weak pointer, which does not hold the value alive.
    EXPECT_TRUE(b.send(std::move(value)));
    auto got = co_await a.recv();
    EXPECT_TRUE(got);
    // Drops the reference that this receiver got. What keeps the value alive after this is the
    // broadcast's own hold on it, for c.
    if (got) got->reset();
    EXPECT_FALSE(watch.expired());  // c has not read it
    // c was the last one that had not read the value. Its leaving must free it at once, while the
    // sender is still alive.
    c.reset();
    EXPECT_TRUE(watch.expired());
  };
  run(ioc, coro());
}

TEST(Broadcast, CancelledReceiveLosesNothing) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<void> {
    Broadcast<int> b(4);
    auto rx = b.subscribe();
    net::steady_timer timer(co_await net::this_coro::executor, 5ms);
    auto first = co_await (rx.recv() || timer.async_wait(net::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(b.send(6));
    EXPECT_EQ(co_await rx.recv(), 6);
  };
  run(ioc, coro());
}

// Copies of the sender on several threads; the receiver has room for everything, so it
// sees every value and then "closed" once the last copy is gone.
TEST(Broadcast, SenderCopiesOnManyThreads) {
  constexpr int kSenders = 3, kEach = 5000;
  // Room for all 15000 values, so the reader cannot lag however slowly it runs.
  Broadcast<int> b(kSenders * kEach);
  // Subscribed before the threads start, since a send without a receiver returns false.
  auto rx = b.subscribe();
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([copy = b, t]() mutable {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(copy.send(t * kEach + i));
    });
  }
  b.reset();
  net::io_context ioc;
  auto reader = [](BroadcastReceiver<int> r) -> net::awaitable<std::vector<int>> {
    // -1 is below any value sent, including the 0 that the first sender starts with.
    std::vector<int> last(kSenders, -1);
    int count = 0;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) {
        EXPECT_TRUE(v.error().is_closed());
        break;
      }
      // The sender's number can be read back from the value: 7321 / 5000 is 1, because sender 1
      // sends 5000 to 9999.
      const int who = *v / kEach;
      EXPECT_GT(*v, last[who]);  // each sender's values in its order
      last[who] = *v;
      ++count;
    }
    EXPECT_EQ(count, kSenders * kEach);
    co_return last;
  };
  auto fut = net::co_spawn(ioc, reader(std::move(rx)), net::use_future);
  std::thread runner([&ioc] { ioc.run(); });
  for (auto& t : senders) t.join();
  runner.join();
  const auto last = fut.get();
  // Ends at 4999, 9999 and 14999, the last value of each range.
  for (int t = 0; t < kSenders; ++t) EXPECT_EQ(last[t], (t + 1) * kEach - 1);
}

// One sending thread, several receiving threads with their own io_contexts and a small
// capacity: each sees increasing values, and what it got plus what it was told it missed is
// everything sent.
TEST(Broadcast, ReceiversOnManyThreads) {
  constexpr int kReceivers = 3;
  constexpr int kValues = 20000;
  Broadcast<int> b(16);
  struct Tally {
    std::uint64_t got = 0, missed = 0;
    bool increasing = true, closed = false;
  };
  // Sized up front and never resized, so the references the threads hold to their entries stay
  // valid. An entry is written by one thread only and read after the join.
  std::vector<Tally> tallies(kReceivers);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < kReceivers; ++i) {
    // The subscription is made here on the main thread, as the capture is built, so no value can
    // be sent before a receiver is counted.
    threads.emplace_back([r = b.subscribe(), &tally = tallies[i], &ready]() mutable {
      net::io_context ioc;
      auto reader = [](BroadcastReceiver<int> rcv, Tally& t) -> net::awaitable<void> {
        int last = -1;
        for (;;) {
          auto v = co_await rcv.recv();
          if (v) {
            // The last value is kept across a lag, so the values after a gap must still be larger
            // than those before it.
            t.increasing = t.increasing && *v > last;
            last = *v;
            ++t.got;
          } else if (v.error().is_lagged()) {
            t.missed += v.error().missed;
          } else {
            t.closed = true;
            co_return;
          }
        }
      };
      net::co_spawn(ioc, reader(std::move(r), tally), net::detached);
      // The sending loop waits for this count, so it does not start before the readers have been
      // spawned.
      ++ready;
      ioc.run();
    });
  }
  while (ready < kReceivers) std::this_thread::yield();
  for (int i = 0; i < kValues; ++i) {
    EXPECT_TRUE(b.send(i));
    if (i % 64 == 0) std::this_thread::yield();
  }
  b.reset();
  for (auto& t : threads) t.join();
  for (const auto& t : tallies) {
    EXPECT_TRUE(t.closed);
    EXPECT_TRUE(t.increasing);
    // A value is either received or counted as missed, never both. How the two split depends on
    // timing; the sum does not.
    EXPECT_EQ(t.got + t.missed, static_cast<std::uint64_t>(kValues));
  }
}

// ---------------------------------------------------------------- broadcast: waiting senders

// A receiver that keeps reading, however slowly, loses nothing to a sender that waits for room.
TEST(Broadcast, WaitingSenderLosesNothingForAReceiverThatKeepsReading) {
  net::io_context ioc;
  Broadcast<int> b(4);
  auto reader = [](BroadcastReceiver<int> r) -> net::awaitable<std::vector<BroadcastResult<int>>> {
    std::vector<BroadcastResult<int>> got;
    for (;;) {
      co_await yield_a_few(3);  // slower than the sender
      got.push_back(co_await r.recv());
      if (!got.back() && got.back().error().is_closed()) co_return got;
    }
  };
  auto sender = [](Broadcast<int> tx) -> net::awaitable<void> {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(co_await tx.send_when_room(i));
  };
  // Subscribes before the next line moves the broadcast into the sender, whose frame then holds
  // the only one. The reader's closed result comes when that frame ends.
  auto got = net::co_spawn(ioc, reader(b.subscribe()), net::use_future);
  net::co_spawn(ioc, sender(std::move(b)), net::detached);
  ioc.run();
  std::vector<BroadcastResult<int>> want;
  for (int i = 0; i < 50; ++i) want.emplace_back(i);
  // No lag appears in the expected list, although 50 values go through room for 4 and the reader
  // is the slower side.
  want.emplace_back(tl::unexpect, BroadcastRecvError::closed());
  EXPECT_EQ(got.get(), want);
}

TEST(Broadcast, WaitingSendsGoOutInTheOrderTheyBegan) {
  net::io_context ioc;
  Broadcast<int> b(2);
  auto rx = b.subscribe();
  std::vector<int> done;
  auto sender = [](Broadcast<int> tx, int v, std::vector<int>& out) -> net::awaitable<void> {
    EXPECT_TRUE(co_await tx.send_when_room(v));
    out.push_back(v);
  };
  // Spawned in this order on one thread, so their sends begin in this order. The first two fill
  // the capacity of 2 and the other three wait.
  for (int v : {0, 1, 10, 11, 12}) net::co_spawn(ioc, sender(b, v, done), net::detached);
  ioc.poll();
  EXPECT_EQ(done, (std::vector<int>{0, 1}));  // the receiver is full
  EXPECT_FALSE(b.has_room());
  // Takes the receiver by reference, so it stays subscribed after the reader ends. The loop counts
  // to 5 because the broadcast is still open and would never report closed.
  auto reader = [](BroadcastReceiver<int>& r) -> net::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (got.size() < 5) {
      auto v = co_await r.recv();
      EXPECT_TRUE(v);
      if (!v) break;
      got.push_back(*v);
    }
    co_return got;
  };
  EXPECT_EQ(run(ioc, reader(rx)), (std::vector<int>{0, 1, 10, 11, 12}));
  // Complete at this point because run() returned only after the waiting senders had finished as
  // well.
  EXPECT_EQ(done, (std::vector<int>{0, 1, 10, 11, 12}));
}

// A full receiver that reads nothing between two looks is let go: the senders go on without
// it, it is told what it missed, and once it has caught up it holds them back again. One that
// did read in between keeps holding.
TEST(Broadcast, StalledReceiverIsLetGoUntilItCatchesUp) {
  net::io_context ioc;
  auto coro = []() -> net::awaitable<void> {
    Broadcast<int> b(4);
    auto stalled = b.subscribe();
    auto reading = b.subscribe();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(co_await b.send_when_room(i));
    EXPECT_FALSE(b.has_room());
    // Starts a look: let_go_stalled() later releases the receivers that are full and have read
    // nothing since this call, and returns how many it released.
    b.mark_progress();
    EXPECT_EQ(co_await reading.recv(), 0);
    EXPECT_FALSE(b.has_room());  // the stalled one is still full
    EXPECT_EQ(b.let_go_stalled(), 1u);
    EXPECT_TRUE(b.has_room());

    // Only `reading` holds now: it is full after one more value.
    EXPECT_TRUE(co_await b.send_when_room(4));
    EXPECT_FALSE(b.has_room());
    b.mark_progress();
    EXPECT_EQ(co_await reading.recv(), 1);
    // The reader has 2, 3, 4 and 5 pending now. The value 1 was pushed out for the stalled one,
    // which had already lost 0 to the send of 4.
    EXPECT_TRUE(co_await b.send_when_room(5));  // full again, but it read since the look
    // Zero also shows that a receiver already let go is not counted a second time.
    EXPECT_EQ(b.let_go_stalled(), 0u);
    EXPECT_FALSE(b.has_room());

    // The stalled receiver skips what was pushed out, then reads on and holds again.
    const auto lag = co_await stalled.recv();
    EXPECT_EQ(lag, (BroadcastResult<int>(tl::unexpect, BroadcastRecvError::lagged(2))));
    for (int want = 2; want <= 5; ++want) EXPECT_EQ(co_await stalled.recv(), want);
    for (int want = 2; want <= 5; ++want) EXPECT_EQ(co_await reading.recv(), want);
    // Both have read up to 5, so four more values fill both of them again.
    for (int i = 6; i < 10; ++i) EXPECT_TRUE(co_await b.send_when_room(i));
    EXPECT_FALSE(b.has_room());
    b.mark_progress();
    EXPECT_EQ(co_await reading.recv(), 6);
    EXPECT_FALSE(b.has_room());  // the once stalled one holds again
    // Again just the one that read nothing since the mark; the other has read 6.
    EXPECT_EQ(b.let_go_stalled(), 1u);
  };
  run(ioc, coro());
}

TEST(Broadcast, WaitingSendEndsWhenItsReceiverGoesOrItIsCancelled) {
  struct Case {
    std::string name;
    bool keep_other;  // another receiver stays
    bool cancel;
    bool want_sent;
  };
  const Case cases[] = {
      {"the only receiver goes", false, false, false},
      {"the full receiver goes, another stays", true, false, true},
      {"cancelled", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context ioc;
    auto coro = [](Case k) -> net::awaitable<void> {
      Broadcast<int> b(1);
      auto full = b.subscribe();
      BroadcastReceiver<int> other;
      // Fills the capacity of 1, so the next send has to wait.
      EXPECT_TRUE(co_await b.send_when_room(1));
      // Subscribed after the first value, so it starts empty, does not hold the sender back and
      // can only ever see the 2.
      if (k.keep_other) other = b.subscribe();
      std::optional<bool> sent;
      auto send = [](Broadcast<int> tx, std::optional<bool>& out) -> net::awaitable<void> {
        out = co_await tx.send_when_room(2);
      };
      if (k.cancel) {
        net::steady_timer timer(co_await net::this_coro::executor, 5ms);
        auto waiting = send(b, sent);
        auto tick = timer.async_wait(net::use_awaitable);
        // The awaitables do nothing until awaited, so both start together on the next line.
        auto either = std::move(waiting) || std::move(tick);
        auto woke = co_await std::move(either);
        EXPECT_EQ(woke.index(), 1u);
      } else {
        auto ex = co_await net::this_coro::executor;
        net::co_spawn(ex, send(b, sent), net::detached);
        co_await yield_a_few();
        EXPECT_FALSE(sent);
        // Takes away what the send is waiting for. With another receiver left there is now room
        // and it goes out; with none left it returns false.
        full.reset();
        co_await yield_a_few();
      }
      // A cancelled send never stores a result, so an empty optional counts as not sent.
      EXPECT_EQ(sent.value_or(false), k.want_sent);
      if (k.keep_other) {
        // The send's own copy is gone by now, so this closes the broadcast, and the receive below
        // ends even when no 2 was delivered.
        b.reset();
        auto next = co_await other.recv();
        EXPECT_EQ(next.has_value(), k.want_sent);
        if (next) {
          EXPECT_EQ(*next, 2);
        }
      }
    };
    run(ioc, coro(c));
  }
}

// One sender waiting for room on its thread, receivers of different paces on theirs: each sees
// every value in order, none is told of a lag.
TEST(Broadcast, WaitingSenderAndReceiversOnManyThreads) {
  constexpr int kReceivers = 3;
  constexpr int kValues = 20000;
  Broadcast<int> b(16);
  struct Tally {
    // Doubles as the next value expected, because the values count up from 0.
    int got = 0;
    bool in_order = true, lagged = false;
  };
  std::vector<Tally> tallies(kReceivers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReceivers; ++i) {
    threads.emplace_back([r = b.subscribe(), &tally = tallies[i], i]() mutable {
      net::io_context ioc;
      auto reader = [](BroadcastReceiver<int> rcv, Tally& t, int pace) -> net::awaitable<void> {
        for (;;) {
          auto v = co_await rcv.recv();
          if (!v) {
            // Noted and carried on from, so that a lag shows up in the final checks while the
            // reader still drains to the end.
            t.lagged = t.lagged || v.error().is_lagged();
            if (v.error().is_closed()) co_return;
            continue;
          }
          t.in_order = t.in_order && *v == t.got;
          ++t.got;
          if (t.got % 100 == 0) co_await yield_a_few(pace);
        }
      };
      // Paces of 0, 20 and 40 extra trips after every hundredth value, so the sender has to wait
      // for the slowest.
      net::co_spawn(ioc, reader(std::move(r), tally, i * 20), net::detached);
      ioc.run();
    });
  }
  {
    net::io_context ioc;
    auto sender = [](Broadcast<int> tx) -> net::awaitable<void> {
      for (int i = 0; i < kValues; ++i) EXPECT_TRUE(co_await tx.send_when_room(i));
    };
    // The sender's frame owns the only broadcast left, so its end closes it and lets the reader
    // threads finish before they are joined.
    net::co_spawn(ioc, sender(std::move(b)), net::detached);
    ioc.run();
  }
  for (auto& t : threads) t.join();
  for (const auto& t : tallies) {
    EXPECT_EQ(t.got, kValues);
    EXPECT_TRUE(t.in_order);
    EXPECT_FALSE(t.lagged);
  }
}

TEST(Broadcast, TryRecvTakesWhatIsThereWithoutWaiting) {
  Broadcast<int> b(2);
  auto rx = b.subscribe();
  using Got = std::optional<BroadcastResult<int>>;
  // An empty optional means nothing to read for now, which is different from the closed result at
  // the end of the test. No io_context is needed, as nothing waits.
  EXPECT_EQ(rx.try_recv(), Got());
  EXPECT_TRUE(b.send(1));
  EXPECT_TRUE(b.send(2));
  EXPECT_TRUE(b.send(3));
  // The third send pushed out 1. The lag is reported once, and the next call goes on with the
  // oldest value still held.
  EXPECT_EQ(rx.try_recv(), Got(BroadcastResult<int>(tl::unexpect, BroadcastRecvError::lagged(1))));
  EXPECT_EQ(rx.try_recv(), Got(BroadcastResult<int>(2)));
  EXPECT_EQ(rx.try_recv(), Got(BroadcastResult<int>(3)));
  EXPECT_EQ(rx.try_recv(), Got());
  b.reset();
  EXPECT_EQ(rx.try_recv(), Got(BroadcastResult<int>(tl::unexpect, BroadcastRecvError::closed())));
}

}  // namespace
}  // namespace common
