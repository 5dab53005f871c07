#include <curl/curl.h>

#include "src/app/lib.hpp"

int main() {
  // libcurl's global state, and the TLS library's under it, is set up on the main thread before any
  // other thread exists; the shared HTTP client's own later call only counts up.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  quorvane::run();
}
