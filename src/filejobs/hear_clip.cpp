// A clip's sound is small and already in memory, so each upload attempt sends it from memory in
// one libcurl transfer on the blocking pool, with a total limit scaled to its size: a stalled
// upload of a ten-second clip must not hold the user's video for minutes.
#include "src/filejobs/hear_clip.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "src/filejobs/file_job.hpp"
#include "src/filejobs/upload.hpp"
#include "src/filejobs/upload_attempt.hpp"
#include "src/live/compact.hpp"

namespace quorvane::file_job {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The setting is allocated once and never freed, so it stays usable even while other statics are
// being destroyed at exit.
Setting<ClipConfig>& config_setting() {
  static auto& setting = *new Setting<ClipConfig>;
  return setting;
}

// Clamps to zero, so a `from` later than `to` yields 0 rather than a wrapped unsigned value.
std::uint64_t ms_since(Clock::time_point from, Clock::time_point to = Clock::now()) {
  auto d = std::chrono::duration_cast<milliseconds>(to - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

boost::asio::awaitable<void> pause(milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The last path component of a sound name, split as file names are: a leading "." belongs to the
// stem. Nothing for an empty name or one ending in "..".
struct NameParts {
  std::string stem;
  std::optional<std::string> extension;
};
// Trailing slashes are trimmed first, so "dir/clip.m4a/" splits into "clip" and "m4a". The last
// dot decides: "a.b.c" gives stem "a.b" and extension "c", while ".hidden" keeps the whole name as
// stem with no extension. A name of "/" leaves an empty last component and gives nothing.
std::optional<NameParts> name_parts(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return NameParts{std::string(last), std::nullopt};
  return NameParts{std::string(last.substr(0, dot)), std::string(last.substr(dot + 1))};
}

// Uses the body's "error" text when it has one, else the generic upload failure.
std::string failure_text(const json& body) { return text_member(body, "error").value_or(kUploadFailed); }

// ---- the steps of a call ----------------------------------------------------------------------

template <class T>
struct Timed {
  std::optional<T> value;  // always set once the branch ran
  std::uint64_t ms = 0;
};

// Only a transient error is retried, and only once after `retry`. Any other error, or the retry's
// own outcome, is returned as it is.
boost::asio::awaitable<Timed<Result<json>>> start_branch(std::string name, double seconds, milliseconds retry) {
  auto began = Clock::now();
  Timed<Result<json>> out;
  auto first = co_await file_job_start(name, seconds, std::string("watch"));
  if (!first && is_transient(first.error())) {
    co_await pause(retry);
    out.value.emplace(co_await file_job_start(name, seconds, std::string("watch")));
  } else {
    out.value.emplace(std::move(first));
  }
  out.ms = ms_since(began);
  co_return out;
}

boost::asio::awaitable<Timed<Result<Sound>>> sound_branch(SoundMaker maker) {
  auto began = Clock::now();
  Timed<Result<Sound>> out;
  out.value.emplace(co_await maker());
  out.ms = ms_since(began);
  co_return out;
}

// The body is shared and const, so every route's attempt reads the same buffer without copying it.
struct Prepared {
  std::shared_ptr<const std::string> body;
  std::string name;
};

// The Ogg Opus form when the compaction gives one, else the sound as it came.
boost::asio::awaitable<Prepared> prepared(Sound& sound) {
  std::optional<std::string> ogg;
  try {
    // The lambda copies the bytes, so `sound.bytes` is still there to be moved out below when the
    // compaction fails or gives nothing.
    auto compaction = [bytes = sound.bytes, hint = sound_hint(sound.name)] { return compact::opus_of(bytes, hint); };
    ogg = co_await runtime::blocking(std::move(compaction));
  } catch (...) {
    ogg.reset();  // a failed compaction only means the clip goes up as it is
  }
  if (ogg) co_return Prepared{std::make_shared<const std::string>(std::move(*ogg)), ogg_name(sound.name)};
  co_return Prepared{std::make_shared<const std::string>(std::move(sound.bytes)), sound.name};
}

boost::asio::awaitable<Result<void>> upload_clip(const std::string& job_id, const std::string& language,
                                                 bool translate, const Prepared& body, std::string& route) {
  auto settings = account::config();
  if (!settings) co_return fail(account::kNotConfigured);
  auto token = co_await account::access_token();
  if (!token) co_return std::move(token).take_error();

  const ClipConfig config = clip_config();
  // Routes are tried in the order given. Their count sets which attempt is the last one.
  const auto routes = upload_routes(settings->base_url, body.body->size());
  const std::string query = upload_query(job_id, language, translate);
  std::vector<std::string> headers = {
      "apikey: " + settings->anon_key,
      "authorization: Bearer " + *token,
      "Content-Type: application/octet-stream",
      "x-filename: " + urlencode(body.name),
      "Expect:",  // no 100-continue round trip: the body follows the head at once
  };
  // A 2xx ends with success. A 4xx ends with the server's error at once. A 5xx or an interrupted
  // transfer moves on to the next route, unless it was the last route. For example, with two
  // routes, a 503 on the first leads to the job check and then the second route.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    const bool last = i + 1 == routes.size();
    // The total limit grows with the body size and the route kind; see upload_limit.
    AttemptLimits limits{config.connect, upload_limit(body.body->size(), routes[i].relay, config.base_limit), {}};
    AttemptInput input{routes[i].url + "?" + query, headers, body.body->size(), limits, nullptr};
    auto job = [input = std::move(input), reader = memory_body(body.body)] { return run_attempt(input, reader); };
    Attempt attempt = co_await runtime::blocking(std::move(job));
    // A transfer that could not be set up stops here without trying the other routes.
    if (attempt.kind == Attempt::Kind::NotBuilt) co_return fail(attempt.error);
    // Set only after an attempt was built, so it names the last route actually tried.
    route = routes[i].relay ? "relay" : "direct";
    if (attempt.kind == Attempt::Kind::Answer) {
      if (attempt.status >= 200 && attempt.status <= 299) co_return Result<void>{};
      if ((attempt.status >= 400 && attempt.status <= 499) || last) co_return fail(failure_text(attempt.body));
    } else if (last) {
      co_return fail(kUploadInterrupted);
    }
    // Before another route is tried, the job is asked whether it still waits for its file. A job
    // that no longer waits is taken as having received the upload.
    auto waiting = co_await still_waiting(job_id);
    if (!waiting) co_return std::move(waiting).take_error();
    if (!*waiting) co_return Result<void>{};
  }
  // Reached only when there are no routes at all.
  co_return fail(kUploadFailed);
}

// For example, 1234 ms gives "1.2".
std::string one_decimal(std::uint64_t ms) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ms) / 1000.0);
  return text;
}

struct Call {
  Clock::time_point began;
  std::uint64_t ready_ms = 0;
  std::string job_id;
  std::uint64_t job_ms = 0;
  std::uint64_t sound_ms = 0;
  std::uint64_t opus_ms = 0;
  std::uint64_t raw_kb = 0;
  std::uint64_t kb = 0;
  std::string upload_name;
  std::string route;
  std::uint64_t uploaded_ms = 0;  // since the start
  std::uint32_t polls = 0;
  std::uint32_t lost = 0;
};

// `upload_ms` is the time from ready to uploaded minus the compaction time, clamped at zero on
// both subtractions. For example, ready 800, uploaded 3000 and opus 400 give a span of 2200 and
// `upload_ms` 1800.
json timing_of(const Call& c, std::uint64_t heard_ms) {
  std::uint64_t upload_span = c.uploaded_ms > c.ready_ms ? c.uploaded_ms - c.ready_ms : 0;
  json timing = json::object();
  timing["job_ms"] = c.job_ms;
  timing["sound_ms"] = c.sound_ms;
  timing["ready_ms"] = c.ready_ms;
  timing["opus_ms"] = c.opus_ms;
  timing["upload_ms"] = upload_span > c.opus_ms ? upload_span - c.opus_ms : 0;
  timing["heard_ms"] = heard_ms;
  timing["raw_kb"] = c.raw_kb;
  timing["kb"] = c.kb;
  timing["route"] = c.route;
  timing["polls"] = c.polls;
  timing["retries"] = c.lost;
  return timing;
}

void log_heard(const Call& c, double seconds, std::uint64_t heard_ms) {
  char secs[64];
  std::snprintf(secs, sizeof secs, "%.0f", seconds);
  // Unlike `upload_ms` in the timing, this span still includes the compaction time.
  std::uint64_t upload_span = c.uploaded_ms > c.ready_ms ? c.uploaded_ms - c.ready_ms : 0;
  log_line(c.upload_name + " (" + secs + " s, " + std::to_string(c.kb) + " KB): job and sound " +
           one_decimal(c.ready_ms) + " s, upload (" + c.route + ") " + one_decimal(upload_span) + " s, heard " +
           one_decimal(heard_ms) + " s after " + std::to_string(c.polls) + " checks (" + std::to_string(c.lost) +
           " lost)");
}

// The pause uses the count of requests already made, so the first pause is `first_wait`. With the
// defaults, the second pause is 300 + 150 = 450 ms and the pauses grow to at most 2000 ms.
boost::asio::awaitable<Result<json>> polled(Call& c, double seconds) {
  const ClipConfig config = clip_config();
  const auto deadline = Clock::now() + config.status_deadline;
  std::uint32_t consecutive = 0;
  for (;;) {
    co_await pause(status_wait(config, c.polls));
    ++c.polls;
    auto answer = co_await file_job_status(c.job_id);
    if (answer) {
      consecutive = 0;
      auto status = text_member(*answer, "status");
      if (status == std::optional<std::string>("completed")) {
        // `heard_ms` is counted from the end of the upload, not from the start of the call.
        std::uint64_t heard_ms = ms_since(c.began + milliseconds(c.uploaded_ms));
        log_heard(c, seconds, heard_ms);
        json done = std::move(*answer);
        done["timing"] = timing_of(c, heard_ms);
        co_return done;
      }
      if (status == std::optional<std::string>("failed"))
        co_return fail(text_member(*answer, "error").value_or(kTranscriptionFailed));
      // The deadline is only checked after a non-final answer, so a pending job gives `timeout`
      // once the deadline passes.
      if (Clock::now() >= deadline) co_return fail(kTimeout);
      continue;
    }
    // Up to five transient failures in a row are counted as lost. The sixth, or one past the
    // deadline, returns its error. Any successful answer resets the run.
    if (is_transient(answer.error()) && consecutive + 1 < 6 && Clock::now() < deadline) {
      ++consecutive;
      ++c.lost;
      continue;
    }
    co_return std::move(answer).take_error();
  }
}

// `c.job_id` must already be set, because the upload and the polling both use it.
boost::asio::awaitable<Result<json>> job_body(Call& c, Result<Sound> sound, const std::string& language,
                                              double seconds, bool translate) {
  if (!sound) co_return std::move(sound).take_error();
  c.raw_kb = sound->bytes.size() / 1024;
  auto compacting = Clock::now();
  Prepared body = co_await prepared(*sound);
  c.opus_ms = ms_since(compacting);
  c.kb = body.body->size() / 1024;
  c.upload_name = body.name;
  auto sent = co_await upload_clip(c.job_id, language, translate, body, c.route);
  // Taken before the failure check, so it holds even when the upload failed.
  c.uploaded_ms = ms_since(c.began);
  if (!sent) co_return std::move(sent).take_error();
  co_return co_await polled(c, seconds);
}

// Left behind by every call that got a job: nothing waits for it and its outcome is not reported.
boost::asio::awaitable<void> settle_job(std::string job_id, bool heard) {
  // A call that heard its clip has its job cleaned up; any other outcome cancels the job.
  if (heard) {
    (void)co_await file_job_cleanup(job_id);
  } else {
    (void)co_await file_job_cancel(job_id);
  }
}

}  // namespace

bool is_transient(std::string_view error) {
  return error == account::kOffline || error == account::kUnavailable || error == kSettleFailed;
}

ClipConfig clip_config() { return config_setting().get(); }

void set_clip_config(const ClipConfig& config) { config_setting().set(config); }

// With the defaults, 0 requests give 500 ms, 1 request gives 300 + 150 = 450 ms, and 12 requests
// give 300 + min(1800, 1700) = 2000 ms.
milliseconds status_wait(const ClipConfig& config, std::uint32_t requests) {
  if (requests == 0) return config.first_wait;
  return config.base_wait + std::min(config.step_wait * static_cast<std::int64_t>(requests), config.step_cap);
}

// For example, 1,536,000 bytes is 1500 KiB. On a relay route that is 15 s, and on a direct route
// 100 s, each plus `base`. A direct route reaches the 280 s cap at 4200 KiB.
milliseconds upload_limit(std::uint64_t bytes, bool relay, milliseconds base) {
  std::uint64_t kib = bytes / 1024;
  std::uint64_t transfer = std::min<std::uint64_t>(kib / (relay ? 100 : 15), 280);
  return base + std::chrono::seconds(transfer);
}

std::string sound_hint(std::string_view name) {
  auto parts = name_parts(name);
  // An extension that is not valid UTF-8 falls back to "aac", just as a missing one does.
  if (parts && parts->extension && text::valid_utf8(*parts->extension)) return *parts->extension;
  return "aac";
}

std::string ogg_name(std::string_view name) {
  auto parts = name_parts(name);
  std::string stem = parts && text::valid_utf8(parts->stem) ? parts->stem : "clip";
  return stem + ".ogg";
}

boost::asio::awaitable<Result<json>> hear_clip(std::string name, std::string language, double seconds,
                                               SoundMaker sound_maker, bool translate) {
  using namespace boost::asio::experimental::awaitable_operators;
  Call c;
  c.began = Clock::now();
  const ClipConfig config = clip_config();

  // The job start waits on the backend while the sound is made; neither stops the other.
  auto [started, made] = co_await (start_branch(name, seconds, config.start_retry) &&
                                   sound_branch(std::move(sound_maker)));
  c.ready_ms = ms_since(c.began);
  c.job_ms = started.ms;
  c.sound_ms = made.ms;

  Result<json>& start = *started.value;
  // A failed start or an answer without a job id returns before the detached settle, since there
  // is no job to clean up.
  if (!start) co_return std::move(start).take_error();
  auto job_id = text_member(*start, "job_id");
  if (!job_id) co_return fail(kJobMissing);
  c.job_id = *job_id;

  Result<json> outcome = co_await job_body(c, std::move(*made.value), language, seconds, translate);
  // The settle runs detached on the io executor, so the caller gets the outcome without waiting
  // for the clean-up or cancel.
  boost::asio::co_spawn(runtime::io(), settle_job(c.job_id, outcome.ok()), logged{"clip job clean-up"});
  co_return outcome;
}

}  // namespace quorvane::file_job
