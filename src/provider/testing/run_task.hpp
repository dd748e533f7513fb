#pragma once
// Runs one provider operation (any awaitable) to its end on an io_context of its own, so a
// test can call it like a blocking function.

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace fm_core::testing {

// Everything the operation leaves running on the same io_context finishes first.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(task), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace fm_core::testing
