// The download tool that link audio runs: one pinned release of yt-dlp kept in the "tools" folder of
// the application-data directory. The build names the version and its SHA-256; the copy on disk is
// hashed before every run and fetched again (and checked against the pin) when it is missing or
// differs. The tool never updates itself: an update would swap a checked program for an unchecked one.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvane::link_audio {

inline constexpr const char* kToolUnverified = "Không xác minh được công cụ lấy âm thanh.";
inline constexpr const char* kToolUnreachable = "Không tải được công cụ lấy âm thanh. Hãy kiểm tra mạng rồi thử lại.";
inline constexpr const char* kToolCorrupt = "Công cụ lấy âm thanh tải về bị lỗi; hãy thử lại.";
inline constexpr const char* kCancelled = "cancelled";

struct ToolConfig {
  // Release downloads of the tool's project; the pinned version is appended as a folder, so the
  // address names that release and never "latest".
  std::string release;
  std::string version;
  std::string sha256;  // 64 hexadecimal characters; empty: nothing can be verified
  std::string tool_name;  // "yt-dlp_linux" or "yt-dlp_linux_aarch64"
  // Plain http (also for redirects) only where a test serves the release on loopback.
  bool allow_http = false;
  long max_redirects = 5;
  std::chrono::milliseconds connect_wait{20'000};
  std::chrono::milliseconds read_wait{60'000};  // longest silence while a body arrives
  std::string ca_file;  // empty: the system's trust store
  // Largest sums list read.
  std::size_t max_sums_bytes = 1 << 20;
};

// The compiled-in settings until set_tool_config replaces them.
ToolConfig tool_config();
void set_tool_config(ToolConfig config);

// The release folder of the pinned version: release + "/" + version.
std::string release_address(const ToolConfig& config);

// The digest a "SHA2-256SUMS" text gives for `file_name` (lower case), or none.
std::optional<std::string> expected_sha256(std::string_view sums, std::string_view file_name);

// The "tools" folder of the application-data directory, or the shell's error text.
Result<std::filesystem::path> tools_dir();

// SHA-256 of a file as 64 lower-case hexadecimal characters; the system's error text when it
// cannot be read. Opens without following a final symbolic link.
Result<std::string> file_sha256(const std::filesystem::path& file);

// Makes sure the pinned tool is in `tools_folder` and answers its path. A present copy is hashed
// first; a copy that differs from the pin is removed and fetched again. Percentages of a download
// go to `progress` (from a blocking-pool thread); a set `cancel_flag` ends a download with
// "cancelled". Runs one at a time across the process.
boost::asio::awaitable<Result<std::filesystem::path>> ensure_tool(std::filesystem::path tools_folder,
                                                                 std::function<void(std::uint8_t)> progress,
                                                                 const std::atomic<bool>& cancel_flag);

}  // namespace quorvane::link_audio
