/*
 * Sends note sync and sharing requests to the account backend's REST interface. ready gathers the
 * settings, access token and client that every request needs; request_for adds the key and bearer
 * headers; rpc_text posts a JSON body to a named RPC. Results map as follows: no response gives
 * kOffline, 401 gives kSignedOut, any other non-2xx status gives kUnavailable, and a 2xx gives the
 * body's JSON or null. The exported functions back the async commands registered at the end.
 */
#include "src/sync/note_sync.hpp"

#include <sodium.h>

#include <algorithm>
#include <future>

#include "base/text.hpp"
#include "shell/router.hpp"
#include "src/account/account.hpp"
#include "src/notes/note_store.hpp"

namespace quorvane::note_sync {

namespace {

using account::kNotConfigured;
using account::kOffline;
using account::kSignedOut;
using account::kUnavailable;

// What every request of this module needs before it is sent.
struct Ready {
  account::Settings settings;
  std::string token;
  account::Client client;
};

// Fails with kNotConfigured when no settings exist; token and client errors are passed through
// unchanged.
Task<Result<Ready>> ready() {
  auto settings = account::config();
  if (!settings) co_return fail(kNotConfigured);
  auto token = co_await account::access_token();
  if (!token) co_return std::move(token).take_error();
  auto shared = account::client();
  if (!shared) co_return std::move(shared).take_error();
  co_return Ready{std::move(*settings), std::move(*token), std::move(*shared)};
}

account::Request request_for(const Ready& r, std::string method, std::string url) {
  account::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("apikey", r.settings.anon_key);
  request.headers.emplace_back("authorization", "Bearer " + r.token);
  return request;
}

// Called only for non-2xx statuses.
Result<json> status_outcome(long status) {
  if (status == 401) return fail(kSignedOut);
  return fail(kUnavailable);
}

// Parameter objects are built outside the coroutines: GCC 12 miscompiles braced lists inside them.
json pull_params(std::int64_t after, std::int64_t limit) {
  json p = json::object();
  p["p_after"] = after;
  p["p_limit"] = limit;
  return p;
}

json push_params(std::string note_id, std::int64_t base_rev, json body, std::optional<std::string> deleted) {
  json p = json::object();
  p["p_note"] = std::move(note_id);
  p["p_base_rev"] = base_rev;
  p["p_body"] = std::move(body);
  // An absent deletion is sent as JSON null.
  p["p_deleted"] = deleted ? json(std::move(*deleted)) : json(nullptr);
  p["p_device"] = "desktop";
  return p;
}

// Gives the page what it needs to open its own realtime connection: the base URL, the key, the
// token and the user.
json connection(const account::Settings& settings, const std::string& token, const std::string& user) {
  json out = json::object();
  out["url"] = settings.base_url;
  out["anon"] = settings.anon_key;
  out["token"] = token;
  out["user"] = user;
  return out;
}

bool hex_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
}

}  // namespace

Task<Result<json>> rpc_text(std::string name, std::string params) {
  auto r = co_await ready();
  if (!r) co_return std::move(r).take_error();
  auto request = request_for(*r, "POST", r->settings.base_url + "/rest/v1/rpc/" + name);
  request.body = std::move(params);
  auto response = co_await r->client.send(std::move(request));
  if (!response) co_return fail(kOffline);
  long status = response->status;
  // Any 2xx status counts as success; a body that is not JSON becomes null.
  if (status >= 200 && status <= 299) co_return response->json_or_null();
  co_return status_outcome(status);
}

Task<Result<json>> rpc(std::string name, json params) {
  // A record of several megabytes is written by the notes' fast compact writer; it refuses only a
  // text that is not UTF-8, which a parsed value never holds, and the general writer covers that.
  auto text = note_store::writing_form(params);
  // If the compact writer gives no text, dump with error_handler_t::replace substitutes invalid
  // UTF-8 instead of throwing.
  std::string body = text ? std::move(*text) : params.dump(-1, ' ', false, json::error_handler_t::replace);
  // Freeing such a record takes milliseconds: it is done while the request is on its way.
  auto freed = std::async(std::launch::async, [gone = std::move(params)]() mutable { json().swap(gone); });
  auto answer = co_await rpc_text(std::move(name), std::move(body));
  freed.wait();
  co_return answer;
}

std::optional<std::string> subject(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  // The payload is the part between the first and second dots; with no second dot, it is the rest
  // of the token.
  payload = payload.substr(0, payload.find('.'));
  while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
  // libsodium's URL-safe variant without padding takes only the 64 symbols and refuses a last
  // symbol with unused bits set, and a length no byte count gives.
  std::string bytes(payload.size() * 3 / 4 + 1, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), payload.data(), payload.size(),
                        nullptr, &length, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return std::nullopt;
  bytes.resize(length);
  // The JSON reader stops at a NUL byte; JSON never holds one raw, so it is no JSON.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  json claims = json::parse(bytes, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string()) return std::nullopt;
  // The subject is returned lowercased.
  return text::to_lower(sub->get_ref<const std::string&>());
}

bool note_id_acceptable(std::string_view id) {
  // Checks only the length and the character set; the positions of the hyphens are not checked.
  return id.size() == 36 && std::all_of(id.begin(), id.end(), hex_or_hyphen);
}

bool share_function_allowed(std::string_view name) {
  return std::find(std::begin(kShareFunctions), std::end(kShareFunctions), name) != std::end(kShareFunctions);
}

Task<json> sync_user() {
  auto token = co_await account::access_token();
  // A missing token or subject gives null instead of an error.
  if (!token) co_return json(nullptr);
  auto user = subject(*token);
  co_return user ? json(*user) : json(nullptr);
}

Task<json> sync_realtime() {
  auto settings = account::config();
  if (!settings) co_return json(nullptr);
  auto token = co_await account::access_token();
  if (!token) co_return json(nullptr);
  auto user = subject(*token);
  if (!user) co_return json(nullptr);
  co_return connection(*settings, *token, *user);
}

Task<Result<json>> sync_pull(std::int64_t after, std::int64_t limit) {
  return rpc("pull_notes", pull_params(after, limit));
}

Task<Result<json>> sync_push(std::string note_id, std::int64_t base_rev, json body, std::optional<std::string> deleted) {
  return rpc("push_note", push_params(std::move(note_id), base_rev, std::move(body), std::move(deleted)));
}

// The usage RPC takes no parameters, so an empty JSON object is sent.
Task<Result<json>> sync_usage() { return rpc_text("note_sync_usage", "{}"); }

Task<Result<json>> share_links(std::string note_id) {
  // The id is checked before being pasted into the query string, so only hex digits and hyphens
  // reach the URL.
  if (!note_id_acceptable(note_id)) co_return fail(kUnavailable);
  auto r = co_await ready();
  if (!r) co_return std::move(r).take_error();
  // Asks for links that are not revoked, newest first.
  auto request = request_for(*r, "GET",
                             r->settings.base_url + "/rest/v1/note_shares?note_id=eq." + note_id +
                                 "&revoked_at=is.null&select=token,parts,views,expires_at,created_at"
                                 "&order=created_at.desc");
  auto response = co_await r->client.send(std::move(request));
  if (!response) co_return fail(kOffline);
  long status = response->status;
  if (status < 200 || status > 299) co_return status_outcome(status);
  json rows = response->json_or_null();
  // A null body gives an empty list.
  co_return rows.is_null() ? json::array() : rows;
}

Task<Result<json>> share_call(std::string function, json args) {
  // Only functions on the kShareFunctions list can be called through this path.
  if (!share_function_allowed(function)) co_return fail(kUnavailable);
  co_return co_await rpc(std::move(function), std::move(args));
}

std::vector<shell::Command> commands() {
  using shell::Invocation;
  std::vector<shell::Command> out;
  out.push_back(shell::async_command("sync_user", {}, [](Invocation) -> Task<Result<json>> { co_return co_await sync_user(); }));
  out.push_back(shell::async_command("sync_realtime", {},
                                     [](Invocation) -> Task<Result<json>> { co_return co_await sync_realtime(); }));
  out.push_back(shell::async_command("sync_pull", {shell::i64("after"), shell::i64("limit")},
                                     [](Invocation call) -> Task<Result<json>> {
                                       return sync_pull(call.args.i64("after"), call.args.i64("limit"));
                                     }));
  out.push_back(shell::async_command(
      "sync_push",
      {shell::text("noteId"), shell::i64("baseRev"), shell::optional(shell::any_json("body")),
       shell::optional(shell::text("deleted"))},
      [](Invocation call) -> Task<Result<json>> {
        // An omitted body is sent as null.
        json body = call.args.has("body") ? call.args.raw("body") : json(nullptr);
        return sync_push(call.args.text("noteId"), call.args.i64("baseRev"), std::move(body), call.args.opt_text("deleted"));
      }));
  out.push_back(shell::async_command("sync_usage", {}, [](Invocation) { return sync_usage(); }));
  out.push_back(shell::async_command("share_links", {shell::text("noteId")},
                                     [](Invocation call) { return share_links(call.args.text("noteId")); }));
  out.push_back(shell::async_command("share_call", {shell::text("function"), shell::any_json("args")},
                                     [](Invocation call) {
                                       return share_call(call.args.text("function"), call.args.raw("args"));
                                     }));
  return out;
}

}  // namespace quorvane::note_sync
