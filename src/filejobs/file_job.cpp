/*
 * Sends the four file-job actions to the backend function and registers them as page commands.
 * Each action builds its body with start_body or job_body. call then adds the account's key and
 * token, posts through the shared client with that action's limit from client_timing, and maps the
 * HTTP status to a result. Cancel and cleanup keep only success or error, and cancel stops a local
 * upload of the job before asking the backend.
 */
#include "src/filejobs/file_job.hpp"

#include <cmath>

#include "shell/router.hpp"
#include "src/account/account.hpp"
#include "src/filejobs/upload.hpp"

namespace quorvane::file_job {

namespace {

// Allocated once and never deleted; it holds ClientTiming's defaults until set_client_timing
// replaces them.
Setting<ClientTiming>& timing_setting() {
  static auto& setting = *new Setting<ClientTiming>;
  return setting;
}

// Keeps only the outcome of a call: its error when it failed, otherwise success with the answer
// dropped.
Result<void> dropped(Result<json> answer) {
  if (!answer) return std::move(answer).take_error();
  return {};
}

}  // namespace

std::optional<std::string> text_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

ClientTiming client_timing() { return timing_setting().get(); }

void set_client_timing(const ClientTiming& timing) { timing_setting().set(timing); }

json start_body(const std::string& filename, std::optional<double> estimated_seconds,
                const std::optional<std::string>& purpose) {
  json body = json::object();
  body["action"] = "start";
  body["filename"] = filename;
  // A missing estimate is sent as null, like a non-finite one.
  body["estimated_seconds"] =
      estimated_seconds && std::isfinite(*estimated_seconds) ? json(*estimated_seconds) : json(nullptr);
  // A missing purpose, or any text other than exactly "watch", becomes "file".
  body["purpose"] = purpose == std::optional<std::string>("watch") ? "watch" : "file";
  return body;
}

json job_body(const char* action, const std::string& job_id) {
  json body = json::object();
  body["action"] = action;
  body["job_id"] = job_id;
  return body;
}

// The checks run in order: account settings, then a token, then the shared client; the first one
// missing ends the call with its own error text before anything is sent.
Task<Result<json>> call(json body, std::chrono::milliseconds limit) {
  auto settings = account::config();
  if (!settings) co_return fail(account::kNotConfigured);
  auto token = co_await account::access_token();
  if (!token) co_return std::move(token).take_error();
  // The shared client: one connection pool for every backend call, created once.
  auto shared = account::client();
  if (!shared) co_return fail(account::kOffline);
  account::Request request;
  // The function path is appended to the configured base URL; apikey carries the anonymous key and
  // authorization carries the user's token.
  request.url = settings->base_url + kFunctionPath;
  request.headers.emplace_back("apikey", settings->anon_key);
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.body = body.dump();
  request.limit = limit;
  auto response = co_await shared->send(std::move(request));
  // A send that produced no response at all is reported as offline.
  if (!response) co_return fail(account::kOffline);
  // Cut off, over 64 MiB or not JSON: null.
  json answer = response->json_or_null();
  long status = response->status;
  // Any 2xx answer is returned as it is, even null, so callers must check its shape.
  if (status >= 200 && status <= 299) co_return answer;
  if (status == 401) co_return fail(account::kSignedOut);
  if (status == 402) co_return fail(account::kInsufficientCredit);
  // 401 and 402 take fixed texts whatever the body says; other statuses use the backend's own text
  // when the body is an object with a string "error", otherwise a generic unavailable message.
  if (auto error = text_member(answer, "error")) co_return fail(*error);
  co_return fail(account::kUnavailable);
}

Task<Result<json>> file_job_start(std::string filename, std::optional<double> estimated_seconds,
                                  std::optional<std::string> purpose) {
  json body = start_body(filename, estimated_seconds, purpose);
  // Each action uses its own limit from client_timing, read when the call is made.
  co_return co_await call(std::move(body), client_timing().start);
}

Task<Result<json>> file_job_status(std::string job_id) {
  json body = job_body("status", job_id);
  co_return co_await call(std::move(body), client_timing().status);
}

Task<Result<void>> file_job_cancel(std::string job_id) {
  // Bytes sent to a cancelled job are wasted and may be charged: stop them first.
  end_upload(job_id);
  json body = job_body("cancel", job_id);
  // The cancel request is sent after the local upload has been ended, whatever that upload's state
  // was.
  co_return dropped(co_await call(std::move(body), client_timing().cancel));
}

Task<Result<void>> file_job_cleanup(std::string job_id) {
  json body = job_body("cleanup", job_id);
  co_return dropped(co_await call(std::move(body), client_timing().cleanup));
}

std::vector<shell::Command> client_commands() {
  using shell::Invocation;
  // Maps a void success to JSON null so the page receives a value; an error passes through
  // unchanged.
  auto nothing = [](Result<void> done) -> Result<json> {
    if (!done) return std::move(done).take_error();
    return json(nullptr);
  };
  return {
      shell::async_command("file_job_start",
                           {shell::text("filename"), shell::optional(shell::f64("estimatedSeconds")),
                            shell::optional(shell::text("purpose"))},
                           [](Invocation call) -> Task<Result<json>> {
                             std::optional<double> seconds;
                             // estimatedSeconds is read only when the page sent it; otherwise the
                             // start body carries null.
                             if (call.args.has("estimatedSeconds")) seconds = call.args.f64("estimatedSeconds");
                             // When purpose is absent, opt_text gives nothing and start_body sends
                             // "file".
                             co_return co_await file_job_start(call.args.text("filename"), seconds,
                                                               call.args.opt_text("purpose"));
                           }),
      shell::async_command("file_job_status", {shell::text("jobId")},
                           [](Invocation call) -> Task<Result<json>> {
                             co_return co_await file_job_status(call.args.text("jobId"));
                           }),
      shell::async_command("file_job_cancel", {shell::text("jobId")},
                           [nothing](Invocation call) -> Task<Result<json>> {
                             co_return nothing(co_await file_job_cancel(call.args.text("jobId")));
                           }),
      shell::async_command("file_job_cleanup", {shell::text("jobId")},
                           [nothing](Invocation call) -> Task<Result<json>> {
                             co_return nothing(co_await file_job_cleanup(call.args.text("jobId")));
                           }),
  };
}

}  // namespace quorvane::file_job
