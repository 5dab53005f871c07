// The local-file protocol: files on disk that the program has admitted, served to our pages under
// quorvane-file://localhost/<the path, percent-encoded>, with byte ranges so a video element can
// seek. Only exactly admitted paths are served; an admitted file stays reachable until exit.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/page_api.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quorvane::shell {

// Admits one regular file (a link is followed to it) by its absolute, lexically normal path; an
// error text when it is not one. `page_path` is the text the page knows the file by when that
// differs from its bytes (a path that is not UTF-8 reaches the page with U+FFFD in it): the
// address made from that text then serves the real file. Thread-safe.
Result<void> allow_asset_file(const std::filesystem::path& path, const std::string& page_path = {});

// The admitted file a request path (as it stands in the address, percent-encoded) names, or
// nothing: the decoded path must be exactly an admitted one.
std::optional<std::filesystem::path> admitted_file(std::string_view request_path);

// The address of a file: every byte of its absolute path but ASCII letters, digits, "-", ".", "_",
// "~" and "/" percent-encoded.
std::string local_file_address(const std::filesystem::path& path);

// What a Range header asks of a file of `size` bytes.
struct ByteRange {
  enum Kind { Whole, Part, Unsatisfiable } kind = Whole;
  std::uint64_t first = 0, last = 0;  // inclusive; for Part
};
// "bytes=a-b", "bytes=a-" and "bytes=-n"; anything else (several ranges, other units, bad syntax)
// is ignored and the whole file served, as a server may.
ByteRange byte_range(std::optional<std::string_view> header, std::uint64_t size);

// Serves the protocol in `context` (main thread, once).
void serve_local_files(WebKitWebContext* context);

}  // namespace quorvane::shell
