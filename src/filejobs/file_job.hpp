// The client of the backend's "file-job" function: start, status, cancel and clean-up of the
// transcription job behind one audio file, and the page commands that expose them one to one.
// The upload of the audio itself is in upload.hpp.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/setting.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::file_job {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr const char* kFunctionPath = "/functions/v1/file-job";

// The text member `name` of a JSON object; nothing when `value` is no object or the member is
// missing or not a string.
std::optional<std::string> text_member(const json& value, const char* name);

using ::quorvane::Setting;

// Total time limit of each request. Production uses these; tests shorten them.
struct ClientTiming {
  std::chrono::milliseconds start{20'000};
  std::chrono::milliseconds status{120'000};
  std::chrono::milliseconds cancel{20'000};
  std::chrono::milliseconds cleanup{20'000};
};
ClientTiming client_timing();
void set_client_timing(const ClientTiming& timing);

// POSTs `body` to the function with the signed-in user's token; the answer as JSON (null when a
// 2xx body is not JSON, is cut off or is larger than 64 MiB), or an error code.
Task<Result<json>> call(json body, std::chrono::milliseconds limit);

// The request bodies, built outside the coroutines (GCC 12 mishandles braced lists inside them).
// "watch" only for exactly "watch"; a non-finite duration is sent as null.
json start_body(const std::string& filename, std::optional<double> estimated_seconds,
                const std::optional<std::string>& purpose);
json job_body(const char* action, const std::string& job_id);

Task<Result<json>> file_job_start(std::string filename, std::optional<double> estimated_seconds,
                                  std::optional<std::string> purpose);
Task<Result<json>> file_job_status(std::string job_id);
// Ends an upload of this job that is running here first (it fails with `cancelled`), then asks the
// backend to cancel the job.
Task<Result<void>> file_job_cancel(std::string job_id);
Task<Result<void>> file_job_cleanup(std::string job_id);

// file_job_start, file_job_status, file_job_cancel, file_job_cleanup
std::vector<shell::Command> client_commands();

}  // namespace quorvane::file_job
