#pragma once
// Moves blocking work (file I/O, libssh2, FTP, archive decoding) off the caller's thread.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/error.hpp"

namespace common {

namespace net = boost::asio;

// The failure of the pool rather than of the job: the job threw, or it was given to a stopped
// pool, or its pool was destroyed with the job still queued. Whichever it was, callers see this
// one error, and pass it on as it is.
inline AppError pool_failure() { return other("background task failed"); }

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<tl::expected<T, AppError>> : std::true_type {};

// What run_blocking yields for a job returning R: R itself when it is already a Result,
// Result<R> otherwise.
template <class R>
using BlockingResult = std::conditional_t<IsResult<R>::value, R, Result<R>>;

// Writes what a job threw to standard error: the caller sees only pool_failure().
void log_escaped(const std::exception_ptr& e);

// Runs once on the pool; delivers exactly one value to the waiting handler on the
// handler's own executor. Destroyed without running (the pool stopped first), it still
// delivers pool_failure() so the waiter never hangs.
template <class T, class Job, class Handler>
class BlockingOp {
 public:
  BlockingOp(Job job, Handler handler)
      : job_(std::move(job)),
        handler_(std::move(handler)),
        work_(net::prefer(net::get_associated_executor(*handler_),
                          net::execution::outstanding_work.tracked)) {}
  BlockingOp(BlockingOp&&) = delete;

  ~BlockingOp() {
    if (handler_) complete(T(tl::unexpect, pool_failure()));
  }

  void run() {
    std::optional<T> value;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<Job&>>) {
        job_();
        value.emplace();
      } else {
        value.emplace(job_());
      }
    } catch (...) {
      log_escaped(std::current_exception());
      value.emplace(tl::unexpect, pool_failure());
    }
    complete(std::move(*value));
  }

 private:
  void complete(T value) {
    auto handler = std::move(*handler_);
    handler_.reset();
    auto work = std::move(work_);
    // Never inline: the op may be destroyed inside the initiation (stopped pool).
    net::post(work, [handler = std::move(handler), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

  Job job_;
  std::optional<Handler> handler_;
  std::decay_t<decltype(net::prefer(std::declval<net::associated_executor_t<Handler>>(),
                                    net::execution::outstanding_work.tracked))>
      work_;
};

// True once the pool was stopped or joined: it runs nothing more.
bool pool_stopped(net::thread_pool& pool);

}  // namespace detail

// Runs `job` on `pool` and resumes the awaiting coroutine on its own executor. Neither failure
// is taken for the other:
// - a job that returns a Result yields that Result as the job made it: its failure keeps its
//   kind and text (write the job to return a Result<T>, not a value wrapping one);
// - a job that returns anything else, R (void included), yields Result<R>;
// - a job that did not run to its end yields pool_failure(), and no other error comes from
//   the pool.
// So a caller passes the error on unchanged: it needs no box, no second Result, no remap.
template <class Job>
auto run_blocking(net::thread_pool& pool, Job job)
    -> net::awaitable<detail::BlockingResult<std::invoke_result_t<Job&>>> {
  using T = detail::BlockingResult<std::invoke_result_t<Job&>>;
  auto initiate = [&pool](auto handler, Job j) {
    using Op = detail::BlockingOp<T, Job, decltype(handler)>;
    auto op = std::make_shared<Op>(std::move(j), std::move(handler));
    // A stopped pool keeps what is posted until it is destroyed; fail now instead.
    if (detail::pool_stopped(pool)) return;  // op's destructor delivers the error
    net::post(pool, [op = std::move(op)]() mutable { op->run(); });
  };
  co_return co_await net::async_initiate<const net::use_awaitable_t<>&, void(T)>(
      initiate, net::use_awaitable, std::move(job));
}

// The process-wide pool for blocking work, started on first use.
net::thread_pool& blocking_pool();

// How many threads blocking_pool() runs.
std::size_t blocking_pool_threads();

// run_blocking on blocking_pool().
template <class Job>
auto run_blocking(Job job) -> net::awaitable<detail::BlockingResult<std::invoke_result_t<Job&>>> {
  co_return co_await run_blocking(blocking_pool(), std::move(job));
}

}  // namespace common
