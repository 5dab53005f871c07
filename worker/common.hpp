// Shared ground of the speech worker program: one io_context thread runs the desktop connection and
// every recognition stream; read-aloud synthesis runs on a thread of its own.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <string>
#include <string_view>

namespace quorvane::speech_worker {

namespace asio = boost::asio;
template <class T>
using Task = asio::awaitable<T>;

// One diagnostic line on standard error (the worker log). Never a key or words that were spoken.
inline void note(std::string_view text) {
  std::fprintf(stderr, "[quorvane-worker] %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace quorvane::speech_worker
