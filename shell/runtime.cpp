#include "shell/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <thread>
#include <vector>

namespace quorvane::runtime {

boost::asio::io_context& io() {
  // Created on first use with one worker per logical processor; lives until the process ends.
  static boost::asio::io_context* context = [] {
    auto* ctx = new boost::asio::io_context();
    // Never destroyed: at exit the workers would run out of work and end while OpenSSL is being
    // torn down, and its per-thread clean-up would then touch freed state.
    [[maybe_unused]] static auto& guard = *new auto(boost::asio::make_work_guard(*ctx));
    unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *context;
}

boost::asio::thread_pool& blocking_pool() {
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency() * 2));
  return *pool;
}

}  // namespace quorvane::runtime
