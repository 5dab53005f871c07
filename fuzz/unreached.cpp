// What the product's files name only on paths no fuzz target takes: the async runtime (the
// commands' coroutines) and the application's folders. Defined here so the fuzz build needs none
// of the rest of the application; reaching one is a harness error.
#include <cstdio>
#include <cstdlib>

#include "shell/runtime.hpp"
#include "src/app/app_folders.hpp"

namespace {
[[noreturn]] void unreached(const char* what) {
  std::fprintf(stderr, "fuzz: %s is left out of the fuzz build\n", what);
  std::abort();
}
}  // namespace

namespace quorvane {
Result<std::filesystem::path> app_data() { unreached("app_data"); }
namespace runtime {
boost::asio::io_context& io() { unreached("runtime::io"); }
boost::asio::thread_pool& blocking_pool() { unreached("runtime::blocking_pool"); }
}  // namespace runtime
}  // namespace quorvane
