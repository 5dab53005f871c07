// Calls of the backend's server functions on behalf of the signed-in user, and the speech-minute
// grants of the `speech-session` function.
#include "base/guarded.hpp"
#include "src/account/account.hpp"

namespace quorvane::account {

namespace {

constexpr const char* kMeetingNote = "meeting_note";
constexpr const char* kLiveTranslate = "live_translate";

// Heap-allocated and never destroyed, so the chosen feature outlives static destruction; it starts
// as live_translate until set_speech_feature changes it.
Guarded<std::string>& feature_store() {
  static Guarded<std::string>& store = *new Guarded<std::string>(kLiveTranslate);
  return store;
}

// Yields the member only when the value is an object and the member is a string; a non-object, an
// absent key or a number all give nothing, and callers treat these alike.
std::optional<std::string> text_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Request bodies are built outside the coroutines: GCC 12 miscompiles braced lists inside them.
json release_body(const std::string& grant_id) { return json{{"action", "release"}, {"grant_id", grant_id}}; }
json watch_grant_body() { return json{{"action", "grant"}, {"source", "system"}, {"feature", "watch_video"}}; }

}  // namespace

// Needs the configuration, a current access token and the shared client, in that order, and
// returns each of their failures as is. Any 2xx returns the parsed answer; 401 and 402 become
// signed-out and insufficient credit, other statuses the answer's "error" string if it has one,
// else unavailable, and no response at all becomes offline.
Task<Result<json>> function_call(std::string name, json body) {
  auto settings = config();
  if (!settings) co_return fail(kNotConfigured);
  auto token = co_await access_token();
  if (!token) co_return std::move(token).take_error();
  auto shared = client();
  if (!shared) co_return std::move(shared).take_error();
  Request request;
  request.url = settings->base_url + "/functions/v1/" + name;
  request.headers.emplace_back("apikey", settings->anon_key);
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.body = body.dump();
  auto response = co_await shared->send(std::move(request));
  if (!response) co_return fail(kOffline);
  json answer = response->json_or_null();
  long status = response->status;
  if (status >= 200 && status <= 299) co_return answer;
  if (status == 401) co_return fail(kSignedOut);
  if (status == 402) co_return fail(kInsufficientCredit);
  if (auto error = text_member(answer, "error")) co_return fail(*error);
  co_return fail(kUnavailable);
}

Task<Result<json>> credit_call(json body) { return function_call("speech-session", std::move(body)); }

Task<void> soniox_release(std::string grant_id) {
  (void)co_await credit_call(release_body(grant_id));
}

// The feature is read from the store when this is called, so a set_speech_feature that lands first
// decides which feature the grant is for.
Task<Result<json>> soniox_grant(std::string source) {
  return function_call("speech-session", json{{"action", "grant"}, {"source", source}, {"feature", speech_feature()}});
}

Task<Result<WatchGrant>> watch_grant() {
  auto answer = co_await credit_call(watch_grant_body());
  if (!answer) co_return std::move(answer).take_error();
  auto api_key = text_member(*answer, "api_key");
  auto grant_id = text_member(*answer, "grant_id");
  if (!api_key || !grant_id) co_return fail(kSpeechUnavailable);
  // Only a source of exactly "watch" passes; an absent or non-string source compares as nothing,
  // so it is refused and released too.
  if (text_member(*answer, "source") != std::optional<std::string>("watch")) {
    // A grant for the wrong source is of no use here; give its minutes back at once.
    co_await soniox_release(*grant_id);
    co_return fail(kWatchVideoUnsupported);
  }
  co_return WatchGrant{std::move(*api_key), std::move(*grant_id)};
}

// Anything but "meeting_note" is stored as "live_translate", so "Meeting_Note" or "" both give
// live translate; when the lock yields nothing, the stored feature stays as it was.
void set_speech_feature(std::string_view feature) {
  auto held = feature_store().lock();
  if (!held) return;
  **held = feature == kMeetingNote ? kMeetingNote : kLiveTranslate;
}

std::string speech_feature() {
  auto held = feature_store().lock();
  if (!held) return kLiveTranslate;
  return **held;
}

}  // namespace quorvane::account
