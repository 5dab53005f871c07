// Linked into every test program: what the product's `main` sets up on the main thread before any
// other thread exists, done here before the tests start.
#include <curl/curl.h>

namespace {

// libcurl's global state, and the TLS library's per-thread state under it, belong to the main
// thread; set up from a worker thread instead, they would be reported as leaks at exit.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

}  // namespace
