// The async runtime (one io_context run by one thread per logical processor) and the blocking pool.
// Both are created on first use and live until the process ends.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <optional>
#include <type_traits>

namespace quorvane::runtime {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking_pool();

// Runs `work` on `executor` (a pool's, or a strand of one, which keeps calls in order) and resumes
// the awaiting coroutine with its result. Callers name a capturing lambda before passing it:
// `auto job = [x] {...}; co_await blocking(std::move(job));`.
template <class Executor, class F>
auto blocking_on(Executor executor, F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto token = boost::asio::use_awaitable;
  // The initiation is named before the co_await: GCC 12 destroys a capturing lambda written
  // inside a co_await expression twice.
  auto initiation = [executor, work = std::move(work)](auto handler) mutable {
    boost::asio::post(executor, [work = std::move(work), handler = std::move(handler)]() mutable {
      std::optional<R> value;
      std::exception_ptr error;
      try {
        value.emplace(work());
      } catch (...) {
        error = std::current_exception();
      }
      auto resume = boost::asio::get_associated_executor(handler, io().get_executor());
      boost::asio::post(resume, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        handler(error, std::move(value));
      });
    });
  };
  auto value = co_await boost::asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<R>)>(
      std::move(initiation), token);
  co_return std::move(*value);
}

// Runs `work` on the blocking pool; see blocking_on.
template <class F>
auto blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  return blocking_on(blocking_pool().get_executor(), std::move(work));
}

}  // namespace quorvane::runtime
