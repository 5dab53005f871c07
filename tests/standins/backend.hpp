// A stand-in for the hosted backend: a real HTTP/1.1 server on 127.0.0.1 speaking the backend's
// authentication, health and function routes, with switches for the faults the client must survive.
// One server for every test that needs the backend; later features add their routes here.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quorvane::standins {

// One request as the backend saw it.
struct Exchange {
  std::string method;
  std::string target;  // path and query
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& name) const;
  json json_body() const;  // null when the body is not JSON
};

// A scripted answer, sent instead of the built-in handling of a path.
struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;                 // sent whole, with its length
  std::vector<std::string> pieces;  // when set: sent chunked, one write per piece
  std::chrono::milliseconds stall{0};  // silence before the head
  std::chrono::milliseconds gap{0};    // silence before each piece
  bool cut = false;   // after the pieces, drop the connection without ending the body
  bool hang = false;  // after the pieces, stay connected and silent
  std::string location;  // a redirect's target

  static Reply json_body(unsigned status, const json& body);
  static Reply text(unsigned status, std::string content_type, std::string body);
  // A streamed AI answer: text/event-stream, the given bytes cut into the given pieces.
  static Reply event_stream(std::vector<std::string> pieces);
};

// The body of a streamed AI answer: one "data:" event per value, then "[DONE]" when `done`.
std::string sse_events(const std::vector<json>& events, bool done = true);
// Cuts `bytes` into pieces of `size` bytes (the last may be shorter).
std::vector<std::string> split_every(std::string_view bytes, std::size_t size);

// ---- recorded AI answers: the fixtures of tests/standins/ai/, one JSON object per file
// (NAME.json), described in tests/standins/ai/README.md.
std::string ai_fixture_dir();
// The reply a fixture describes; throws std::runtime_error when the file is missing or malformed.
Reply ai_fixture(std::string_view name);
// The same for a fixture object given inline (a script of the stand-in program may hold either).
Reply ai_reply(const json& fixture);

class Backend {
 public:
  static constexpr const char* kAnonKey =
      "standin.anon-key.public";  // not a token of any real project

  struct Issued {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;
    std::string email;
  };

  Backend();
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:{port}"
  // Points QUORVANE_SUPABASE_URL and QUORVANE_SUPABASE_ANON_KEY at this server.
  void use_in_environment() const;

  // ---- accounts: tokens this backend accepts
  Issued issue_session(const std::string& email, std::uint64_t expires_at);
  // Every access token issued so far is now refused with 401; refresh tokens stay valid.
  void expire_access_tokens();
  // Lifetime of tokens issued by refresh (expires_in), and whether the answer carries expires_at
  // and user.email.
  void set_refresh_answer(std::uint64_t expires_in, bool with_expires_at, bool with_email);
  // The backend's clock for the expires_at it hands out (seconds since the epoch); the real clock
  // when unset.
  void set_now(std::optional<std::uint64_t> now);
  // How long a refresh takes, so concurrent callers really overlap it.
  void set_refresh_delay(std::chrono::milliseconds delay);

  // ---- sign-in: e-mailed codes, pasted links, Google through the PKCE authorization-code flow
  // The code last e-mailed to the address ("otp"), if any.
  std::optional<std::string> sent_code(const std::string& email) const;
  // A link token that verifies as the address, as the e-mail's link would carry it.
  std::string link_token_for(const std::string& email);
  // The address that Google sign-ins come back as; nothing: answers without user.email.
  void set_google_email(std::optional<std::string> email);

  // ---- checkout: minute packages and orders
  void set_checkout_answer(const std::string& action, Reply reply);

  // ---- functions
  void set_balance(std::int64_t seconds);
  // The `source` the grant answer names for a system-source grant ("watch" when supported).
  void set_watch_source(std::optional<std::string> source);
  std::vector<std::string> released_grants() const;
  // The plain AI answer and the pieces of text the streamed AI answer carries.
  void set_ai_answer(json answer);
  void set_ai_stream(std::vector<std::string> pieces, std::optional<std::string> finish_reason = std::nullopt);

  // ---- AI answers per `feature` of the request. Order of choice: a reply queued on the path
  // (queue_reply), then the feature's queue, its responder, its standing answer, and last the
  // general answers above.
  void queue_ai(const std::string& feature, Reply reply);
  void queue_ai_fixtures(const std::string& feature, const std::vector<std::string>& names);
  void set_ai_feature_answer(const std::string& feature, Reply reply);
  // Builds each answer from the request body; runs on the server's thread with the backend's lock
  // held, so it must not call the backend.
  void set_ai_responder(const std::string& feature, std::function<Reply(const json& body)> responder);

  // ---- faults: the next request on `path` (without query) gets `reply`; replies queue up.
  void queue_reply(const std::string& path, Reply reply);

  // ---- observation
  // Each record as it happens: {"code_sent": {"email", "code"}}, {"granted": {"grant_id",
  // "api_key", "source", "feature"}}, {"released": grant_id}. Set it before the first request; it
  // runs on the server's thread with the backend's lock held, so it must not call the backend.
  void on_record(std::function<void(const json&)> listener);
  std::vector<Exchange> exchanges(std::string_view path = {}) const;
  std::size_t count(std::string_view path) const;
  // Waits until `count(path)` reaches `n`, at most `limit`; for requests the client sends in the
  // background.
  bool wait_for_count(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const;

  // ---- observing AI requests
  // The bodies of the ai-complete requests, in arrival order; only those of `feature` when given.
  std::vector<json> ai_bodies(std::string_view feature = {}) const;
  struct AiTally {
    std::size_t in_flight = 0;       // answers being sent now
    std::size_t most_in_flight = 0;  // the highest in_flight so far
    std::size_t finished = 0;        // answers sent to their end (or cut by their script)
    std::size_t abandoned = 0;       // answers whose client went away before their end
  };
  AiTally ai_tally() const;
  // Waits until `done(ai_tally())` holds, at most `limit`.
  bool wait_for_ai(const std::function<bool(const AiTally&)>& done, std::chrono::milliseconds limit) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::standins
