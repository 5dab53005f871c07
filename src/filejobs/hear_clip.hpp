// Transcription of one short clip of sound through the file-job service: the job starts while the
// caller produces the sound, the sound goes up as Ogg Opus when that is smaller, the status is
// asked on a short back-off until the job ends, and a detached task cleans the job up or cancels it.
// Used for parts of local videos and for the browser bridge's clips.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::file_job {

// Backend texts that mean "try again": the start is retried once, a status request is counted as
// lost and the polling goes on.
inline constexpr const char* kSettleFailed = "settle_failed";
inline constexpr const char* kJobMissing = "job_missing";
inline constexpr const char* kTranscriptionFailed = "transcription_failed";
inline constexpr const char* kTimeout = "timeout";
bool is_transient(std::string_view error);

// One complete media file or stream in memory; the extension of `name` tells its container
// (".aac" for ADTS, ".m4a" for MP4 audio).
struct Sound {
  std::string bytes;
  std::string name;
};

// Called once, with no arguments; runs while the job starts.
using SoundMaker = std::function<boost::asio::awaitable<Result<Sound>>()>;

// The waits of a clip's transcription. Production uses these; tests shorten them.
struct ClipConfig {
  std::chrono::milliseconds start_retry{1'000};        // before the one retry of a transient start
  std::chrono::milliseconds status_deadline{300'000};  // polling gives `timeout` after this
  // The status schedule: `first` before the first request; after n requests
  // `base` + min(`step` × n, `step_cap`).
  std::chrono::milliseconds first_wait{500};
  std::chrono::milliseconds base_wait{300};
  std::chrono::milliseconds step_wait{150};
  std::chrono::milliseconds step_cap{1'700};
  // Each upload attempt: this connect limit, and a total limit of `base_limit` plus the transfer
  // time at 100 KiB/s (upload server) or 15 KiB/s (backend), the transfer time at most 280 s.
  std::chrono::milliseconds connect{8'000};
  std::chrono::milliseconds base_limit{20'000};
};
ClipConfig clip_config();
void set_clip_config(const ClipConfig& config);

// The wait before the next status request, after `requests` of them.
std::chrono::milliseconds status_wait(const ClipConfig& config, std::uint32_t requests);

// The total time limit of one upload attempt of `bytes`.
std::chrono::milliseconds upload_limit(std::uint64_t bytes, bool relay,
                                       std::chrono::milliseconds base = std::chrono::milliseconds(20'000));

// The extension hint of a sound name (its last component's extension, "aac" without one) and the
// name its Ogg Opus form is uploaded under (the stem, "clip" without one, and ".ogg").
std::string sound_hint(std::string_view name);
std::string ogg_name(std::string_view name);

// The job's final status answer with `timing` set, or an error text. `name` is the job's file
// name, `language` the service's hint, `seconds` the clip's length.
boost::asio::awaitable<Result<json>> hear_clip(std::string name, std::string language, double seconds,
                                               SoundMaker sound_maker, bool translate);

}  // namespace quorvane::file_job
