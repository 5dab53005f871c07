// The upload of a file job's audio: streamed from disk with libcurl, first to the upload server
// (files up to 95 MiB, when the build names one) and then straight to the backend, with a status
// check between the attempts. A cancel of the job ends its running upload.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::file_job {

// Files up to this size try the upload server first: 95 MiB.
inline constexpr std::uint64_t kRelayMaxBytes = 99'614'720;
inline constexpr std::size_t kChunkBytes = 262'144;
// An error answer's body is read this far, and no further, to find its `error` member.
inline constexpr std::size_t kErrorBodyBytes = 64u << 10;

inline constexpr const char* kUploadFailed = "upload_failed";
inline constexpr const char* kUploadInterrupted = "upload_interrupted";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kOpenFailedPrefix = "Không mở được file: ";

struct UploadConfig {
  // The upload server's https base, compiled in from the CMake cache; empty: no relay route.
  std::string upload_base;
  std::chrono::milliseconds relay_connect{8'000};
  std::chrono::milliseconds direct_connect{20'000};
  // How long an error answer's body may take after its head.
  std::chrono::milliseconds error_body{20'000};
};
UploadConfig upload_config();
void set_upload_config(const UploadConfig& config);

struct Route {
  std::string url;
  bool relay = false;
  bool operator==(const Route&) const = default;
};
// The routes in the order they are tried.
std::vector<Route> upload_routes(const std::string& base, std::uint64_t size);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string urlencode(std::string_view text);

// The query of an upload, its pairs form-encoded in the order action, job_id, language, translate.
std::string upload_query(const std::string& job_id, const std::string& language, bool translate);

// The name sent in x-filename: the path's last component when it is valid UTF-8, else "audio".
std::string upload_name(const std::filesystem::path& path);

using ProgressSink = std::function<void(std::uint8_t)>;

// The body of one attempt: the file read 256 KiB at a time, never past `length` (the announced
// length), with a percentage sent each time it changes, never above 100.
class FileChunks {
 public:
  static Result<FileChunks> open(const std::filesystem::path& path, std::uint64_t progress_size, std::uint64_t length,
                                 ProgressSink progress);
  FileChunks(FileChunks&& other) noexcept;
  FileChunks& operator=(FileChunks&& other) noexcept;
  FileChunks(const FileChunks&) = delete;
  FileChunks& operator=(const FileChunks&) = delete;
  ~FileChunks();

  // The next chunk, nothing at the end, or the read's error text.
  Result<std::optional<std::string>> next();
  std::uint64_t sent() const { return read_; }

 private:
  FileChunks() = default;
  std::FILE* file_ = nullptr;
  std::uint64_t progress_size_ = 1;
  std::uint64_t length_ = 0;
  std::uint64_t read_ = 0;
  std::uint8_t last_ = 0;
  ProgressSink progress_;
};

// `size` 0 counts as 1.
Result<FileChunks> file_chunks(const std::filesystem::path& path, std::uint64_t size, ProgressSink progress);

// After a failed attempt: true while the job still waits for its audio, false once it has it,
// else the job's error text (or `upload_failed`) or the status request's error.
boost::asio::awaitable<Result<bool>> still_waiting(std::string job_id);

// Uploads the file at `path` (the page's text, resolved through real_path) to the job.
boost::asio::awaitable<Result<void>> upload(std::string job_id, std::string path, std::string language, bool translate,
                                            ProgressSink progress);

// Ends the uploads of this job running in this process: they fail with `cancelled`. True when
// there was one.
bool end_upload(const std::string& job_id);

// file_job_upload
std::vector<shell::Command> upload_commands();

}  // namespace quorvane::file_job
