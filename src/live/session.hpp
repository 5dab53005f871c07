// Live listening for the browser bridge: a session hears a window of at most 40 seconds of a video
// that plays on a video site. One task per session gets a speech grant, opens the speech service's
// connection and fetches the first seconds of the window's sound side by side, then streams the
// sound and collects the service's words and translated lines, which the bridge polls. At most eight
// sessions are kept; a ninth evicts the oldest, which then winds down by itself.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "src/bridge/site.hpp"

namespace quorvane::live_hear {

template <class T>
using Task = boost::asio::awaitable<T>;
using Clock = std::chrono::steady_clock;

struct Lines;

// Error texts of live listening.
inline constexpr const char* kNoRandom = "no_random";
inline constexpr const char* kSessionGone = "session_gone";
inline constexpr const char* kSoundTimeout = "sound_timeout";
inline constexpr const char* kNoSound = "no_sound";
inline constexpr const char* kSoundUnreadable = "Chưa đọc được âm thanh của video này";

inline constexpr std::size_t kMaxSessions = 8;
// Samples per second of the sound sent to the service (mono 32-bit float before conversion).
inline constexpr std::uint32_t kSampleRate = 16000;

// ---- the sound of a stretch of a video, from the browser bridge ----------------------------------
// Encoded audio (ADTS AAC, or any container the decoder recognises) and the time in seconds on the
// video's time line at which it begins.
struct StretchSound {
  std::string bytes;
  double begins = 0;
};
// Audio of the clip covering [fetch_start, fetch_end) seconds, or an error text.
using SoundSource = std::function<Task<Result<StretchSound>>(browser_bridge::Site, std::string clip_id,
                                                            std::vector<std::string> sound, double fetch_start,
                                                            double fetch_end)>;
// The bridge registers its stretch reader here; an empty function unregisters it.
void set_sound_source(SoundSource source);

// ---- sessions ------------------------------------------------------------------------------------
struct Heard {
  std::vector<json> words;  // [text, start_ms, end_ms, speaker, language, 0]
  std::vector<json> lines;  // {"start", "end", "source", "translation"}, seconds
  std::optional<std::string> error;
  Clock::time_point last_poll;
  std::optional<Clock::time_point> started;  // when the sound began to flow
  double heard_to = 0;                       // seconds on the video's time line
  json timing = json::object();
  bool done = false;
};

struct Session {
  std::string id;
  std::atomic<bool> stop{false};  // stop asked, or evicted
  std::mutex mutex;               // guards `heard`; never held across an await
  Heard heard;

  // Runs `f(heard)` under the lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex);
    return f(heard);
  }
};

// Process-wide, oldest first; never more than kMaxSessions pairs.
struct SessionList {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::shared_ptr<Session>>> list;
};
SessionList& SESSIONS();

// Starts a session for the window [from, from + seconds): {"session", "from", "to"}, or "no_random".
Result<json> start(browser_bridge::Site site, std::string clip_id, std::vector<std::string> sound, double from,
                   double seconds);
// What is new since the caller's counts: {"words", "lines", "heard_to", "done", "error", "timing"},
// or "session_gone".
Result<json> poll(const std::string& session, std::size_t words_from, std::size_t lines_from);
// Asks the session to stop sending sound; unknown ids are ignored.
void stop(const std::string& session);
// Prepares the speech service's connection (addresses, TLS) on a detached thread.
void warm();

std::shared_ptr<Session> session(const std::string& id);
void note(Session& session, const std::string& name, json value);
// Moves the line builder's new words and lines into the session and advances `heard_to`, at most
// to `bound` while spoken words still wait for their sentence.
void publish(Session& session, Lines& lines, double bound);

// Samples of one stretch and its end on the video's time line.
struct Speech {
  std::vector<float> samples;
  double end = 0;
};
// The sound of [fetch_start, fetch_end), decoded to 16 kHz mono and kept from fetch_start up to
// `keep_until`.
Task<Result<Speech>> speech_from(browser_bridge::Site site, std::string clip_id, std::vector<std::string> sound,
                                 double fetch_start, double fetch_end, double keep_until);

// Waits of a session and its stream. Production uses these; tests shorten them. The 100 ms pacing of
// the sound is not among them: it is the service's real time.
struct HearSettings {
  std::chrono::milliseconds first_sound{10'000};  // the first stretch's limit
  std::chrono::milliseconds rest_sound{20'000};   // the remainder's limit
  std::chrono::milliseconds keepalive{1'000};     // while the remainder is awaited
  std::chrono::milliseconds poll_silence{8'000};  // no poll for longer: the sound stops
  std::chrono::milliseconds turn{300};            // the receiver settles at least this often
  // After the end of the sound, the longest wait for the service to finish or close.
  std::chrono::milliseconds finish_wait{15'000};
  std::chrono::milliseconds close_wait{3'000};    // the closing handshake
  std::size_t max_message = 1u << 20;             // bytes of one service message
};
HearSettings hear_settings();
void set_hear_settings(const HearSettings& settings);

}  // namespace quorvane::live_hear
