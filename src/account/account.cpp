// Backend settings, the error sentences, the authentication call and the keep-warm ping.
#include "src/account/account.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <mutex>

#include "shell/runtime.hpp"
#include "src/ai/ai_stream.hpp"
#include "base/text.hpp"
#include "base/log.hpp"

namespace quorvane::account {

namespace {

using text::trim;

// Guards current_timing, which starts at Timing's defaults; timing() hands out a copy.
std::mutex timing_lock;
Timing current_timing;

std::mutex clock_lock;
// When set, replaces the system clock for now_seconds; read and written only under clock_lock.
std::function<std::uint64_t()> clock_override;

}  // namespace

std::string unreachable_sentence(std::string_view cause) {
  return "Không kết nối được máy chủ Quorvane (" + std::string(cause) + ")";
}

std::string ai_unavailable_sentence(long status) {
  return "Dịch vụ xử lý tạm thời không khả dụng (HTTP " + std::to_string(status) + ")";
}

std::string refused_sentence(long status, std::string_view detail) {
  namespace http = boost::beast::http;
  std::string head = std::to_string(status);
  // int_to_status gives status::unknown for codes Beast doesn't list, and only known codes get
  // their reason phrase appended.
  auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (http::int_to_status(static_cast<unsigned>(status)) != http::status::unknown)
    head += " " + std::string(reason);
  std::string sentence = "Máy chủ từ chối yêu cầu (HTTP " + head + ") " + std::string(detail);
  // Trimming removes the trailing space left when detail is empty.
  return std::string(trim(sentence));
}

std::optional<std::string> setting(const char* variable, std::string_view fallback) {
  std::string_view taken = fallback;
  if (const char* value = std::getenv(variable); value) {
    std::string_view v(value);
    // A set variable that is invalid UTF-8 or blank falls back to the default rather than to
    // nothing.
    if (ai_stream::valid_utf8(v) && !trim(v).empty()) taken = v;
  }
  // Trimming and dropping trailing slashes until neither applies keeps both promises of the stored
  // form: no white space at either end and no "/" at the end.
  for (;;) {
    // E.g. "a/ / " trims to "a/ /", loses its slash to "a/ ", then the next pass trims and strips
    // it to "a", and the pass after that changes nothing.
    std::string_view before = taken;
    taken = trim(taken);
    while (!taken.empty() && taken.back() == '/') taken.remove_suffix(1);
    if (taken == before) break;
  }
  if (taken.empty()) return std::nullopt;
  return std::string(taken);
}

std::optional<Settings> config() {
  auto base = setting(kBaseUrlVariable, kDefaultBaseUrl);
  if (!base) return std::nullopt;
  auto key = setting(kAnonKeyVariable, kDefaultAnonKey);
  // Both settings are read from the environment on every call, and either one missing yields
  // nothing.
  if (!key) return std::nullopt;
  return Settings{std::move(*base), std::move(*key)};
}

Timing timing() {
  std::lock_guard lock(timing_lock);
  return current_timing;
}

void set_timing(const Timing& value) {
  std::lock_guard lock(timing_lock);
  current_timing = value;
}

std::uint64_t now_seconds() {
  {
    std::lock_guard lock(clock_lock);
    // The override runs with clock_lock held, so it must not call now_seconds or set_clock.
    if (clock_override) return clock_override();
  }
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Times before the epoch read as 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

void set_clock(std::function<std::uint64_t()> clock) {
  std::lock_guard lock(clock_lock);
  clock_override = std::move(clock);
}

Task<Result<json>> auth_post(std::string path, json body) {
  auto settings = config();
  if (!settings) co_return fail(kNotConfiguredSentence);
  auto shared = client();
  if (!shared) co_return std::move(shared).take_error();
  Request request;
  request.url = settings->base_url + "/auth/v1/" + path;
  request.headers.emplace_back("apikey", settings->anon_key);
  request.body = body.dump();
  auto response = co_await shared->send(std::move(request));
  if (!response) co_return fail(unreachable_sentence(response.error()));
  json answer = response->json_or_null();
  long status = response->status;
  // Any 2xx returns the parsed body, which is null when it isn't JSON. 429 is checked before the
  // verify rule, and every other failure of a verify path reads as a wrong code.
  if (status >= 200 && status <= 299) co_return answer;
  if (status == 429) co_return fail(kAuthTooFast);
  if (path.starts_with("verify")) co_return fail(kWrongCode);
  std::string detail;
  if (answer.is_object()) {
    // The first of these members present decides: a string becomes the detail, any other type
    // leaves it empty and ends the search.
    for (const char* member : {"msg", "error_description", "message"}) {
      auto found = answer.find(member);
      if (found == answer.end()) continue;
      if (found->is_string()) detail = found->get<std::string>();
      break;
    }
  }
  co_return fail(refused_sentence(status, detail));
}

namespace {

// The ping's answer, status or failure is discarded.
Task<void> ping_health(Settings settings) {
  auto shared = client();
  if (!shared) co_return;
  Request request;
  request.method = "GET";
  request.url = settings.base_url + "/auth/v1/health";
  request.headers.emplace_back("apikey", settings.anon_key);
  (void)co_await shared->send(std::move(request));
}

}  // namespace

void keep_warm() {
  // The last ping's time, on the replaceable clock so the gap can be tested at its edges.
  static std::mutex last_lock;
  static std::optional<std::uint64_t> last;
  const auto gap = static_cast<std::uint64_t>(timing().keep_warm_gap.count());
  {
    std::lock_guard lock(last_lock);
    std::uint64_t now = now_seconds();
    // E.g. with gap 60 and last 100, now 159 returns and now 160 pings; a clock that went
    // backwards always pings.
    if (last && now >= *last && now - *last < gap) return;
    // Recorded before the settings check, so an unconfigured build still waits a full gap.
    last = now;
  }
  auto settings = config();
  if (!settings) return;
  // The ping runs on the runtime's io context, and keep_warm returns without waiting for it.
  boost::asio::co_spawn(runtime::io(), ping_health(std::move(*settings)), logged{"backend warm-up"});
}

}  // namespace quorvane::account
