// Runs coroutines of the native core on the real async runtime from a test's own thread.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <future>
#include <memory>
#include <type_traits>

#include "shell/runtime.hpp"

namespace quorvane::test {

// Starts a task on the async runtime (Result values have no default, which use_future would need).
template <class T>
std::future<T> start_task(boost::asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(
      runtime::io(),
      [task = std::move(task), promise]() mutable -> boost::asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
          co_await std::move(task);
          promise->set_value();
        } else {
          promise->set_value(co_await std::move(task));
        }
      },
      [promise](std::exception_ptr error) {
        if (error) promise->set_exception(error);
      });
  return future;
}

// Runs a task on the async runtime and waits for its value.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  return start_task(std::move(task)).get();
}

}  // namespace quorvane::test
