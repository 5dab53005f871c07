// A stand-in for the hosted backend: a real HTTP/1.1 server on 127.0.0.1 speaking the backend's
// authentication, health, function, note-sync and share routes and its realtime websocket, with
// switches for the faults the client must survive.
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
  bool drop = false;  // a line that is no HTTP answer, then the connection closes: no answer arrives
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

  // ---- note sync and share links (`POST /rest/v1/rpc/{name}`, `GET /rest/v1/note_shares`)
  // Access tokens are JWT-shaped (payload {sub, email, exp}); each e-mail has one user id, a
  // lower-case UUID, the `sub` of all its tokens.
  std::string user_id(const std::string& email) const;

  struct SyncNote {
    std::string note_id;
    std::int64_t rev = 0;
    std::int64_t seq = 0;
    json deleted;  // "deleted", "unsynced" or null
    json body;     // the stored record, null for tombstones
  };
  // The account's rows in `seq` order.
  std::vector<SyncNote> stored_notes(const std::string& email) const;
  std::optional<SyncNote> stored_note(const std::string& email, const std::string& note_id) const;

  // One `push_note` as the backend took it, in arrival order (the phone's and seeds included).
  struct Push {
    std::string user;
    std::string note_id;
    std::string device;  // "desktop", "phone", "seed", "share"
    std::int64_t base_rev = 0;
    std::int64_t rev = 0;  // the new revision when stored, else the stored one
    bool stored = false;
    bool conflict = false;
    std::optional<std::string> error;  // "quota", "too_large"
    json body;      // what was pushed (null for tombstones)
    json replaced;  // the body it replaced (null when none)
  };
  std::vector<Push> pushes() const;

  struct Share {
    std::string token;
    std::string user;
    std::string note_id;
    json parts;
    json snapshot;
    json expires_at;  // text or null
    std::string created_at;
    std::int64_t views = 0;
    bool revoked = false;
  };
  std::vector<Share> shares() const;

  struct SyncLimits {
    std::size_t max_body_bytes = 4u << 20;  // a record longer than this, as JSON text: "too_large"
    std::size_t max_notes = 2000;           // live rows per account, then "quota"
    std::size_t max_bytes = 200u << 20;     // bytes of live rows per account, then "quota"
    std::size_t max_live_shares = 100;      // share links neither revoked nor expired, then "quota"
  };
  void set_sync_limits(const SyncLimits& limits);
  SyncLimits sync_limits() const;

  // Another device of the account ("phone") stores `body` under the id over whatever is stored,
  // raising rev and seq and notifying the account's joined sockets. Returns the new revision.
  std::int64_t phone_push(const std::string& email, const std::string& note_id, json body);
  // Stores each record (its `id` is the note id) at the next revision, without notices.
  void seed_notes(const std::string& email, const std::vector<json>& bodies);
  // A row other clients might leave: `body` as given (any JSON), and `rev` shown to pullers as
  // `shown_rev` when given (a text, a fraction). Notifies like a push.
  void inject_row(const std::string& email, const std::string& note_id, json body, std::optional<json> shown_rev);
  void expire_share(const std::string& token);

  // While on, each `pull_notes` answer waits until `release_pull` lets one through (or the switch
  // goes off, or its client goes away).
  void hold_pulls(bool on);
  void release_pull();
  std::size_t held_pulls() const;  // answers waiting now

  // ---- realtime: the websocket at /realtime/v1/websocket (Phoenix JSON frames)
  struct RealtimeSocket {
    bool open = true;
    std::optional<std::string> user;  // of the accepted join
    bool joined = false;
    std::size_t joins_refused = 0;
    std::size_t heartbeats = 0;
    std::size_t renewals = 0;  // accepted "access_token" renewals
    std::vector<json> received;
    std::vector<json> sent;
  };
  std::vector<RealtimeSocket> realtime_sockets() const;
  void refuse_joins(bool on);
  // Sends "phx_error" or "phx_close" on every joined channel, which then counts as left.
  void realtime_fault(const std::string& event);
  // Drops every realtime connection without a closing handshake.
  void drop_sockets();

  // ---- file jobs: the "file-job" function (start, status, cancel, cleanup) and its upload route
  // (`POST /functions/v1/file-job?action=upload&…`), served here and on a second port, the upload
  // server. Upload bodies are hashed as they arrive, kept only on request.
  struct FileJob {
    std::string job_id;
    std::string filename;
    json estimated_seconds;
    std::string purpose;
    std::string status = "uploading";  // "processing" once an upload arrived whole
    bool cancelled = false;
    bool cleaned = false;
  };
  std::vector<FileJob> file_jobs() const;
  std::optional<FileJob> file_job(const std::string& job_id) const;
  // The status the job's status answers carry from now on.
  void set_job_status(const std::string& job_id, const std::string& status, std::optional<std::string> error = {});
  // The job's next status answers, one per status request; the last one keeps answering.
  void script_job_status(const std::string& job_id, std::vector<Reply> replies);

  struct Upload {
    std::string server;  // "backend" or "relay"
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::uint64_t announced = 0;  // Content-Length
    std::uint64_t received = 0;
    std::string sha256;  // lower-case hex of the bytes received, once finished
    bool whole = false;     // the announced length arrived
    bool finished = false;  // the exchange is over: answered, cut, or the client left
    unsigned answered = 0;  // the status sent, 0 when none was
    std::string body;       // the bytes received, when keep_upload_bodies asked for them
  };
  std::vector<Upload> uploads() const;
  // Waits until `n` uploads are finished, at most `limit`.
  bool wait_for_uploads(std::size_t n, std::chrono::milliseconds limit) const;

  // How the next upload on a server goes; faults queue up per server.
  struct UploadFault {
    Reply reply = Reply::json_body(200, json{{"ok", true}});  // status, content type, body
    bool early = false;                   // answer right after the head, reading no body
    std::chrono::milliseconds stall{0};   // after the body: silence before the answer's head
    bool silent_body = false;             // the head announces the body, which never comes
    std::optional<std::uint64_t> cut_after;  // drop the connection once this many bytes arrived
    std::size_t read_size = 0;            // slow reads: at most this much per read …
    std::chrono::milliseconds read_gap{0};  // … with this pause before each
  };
  void queue_upload_fault(const std::string& server, UploadFault fault);
  // From now on each upload also keeps its first `max_bytes` bytes in `Upload::body`.
  void keep_upload_bodies(std::size_t max_bytes);
  std::string upload_server_url() const;  // "http://127.0.0.1:{port}" of the upload server

  // ---- control: `POST /__standin/control` from 127.0.0.1 is answered by this handler (JSON in,
  // JSON out, 400 for an error text), outside the backend's lock; without one the path is 404.
  using Control = std::function<json(const json& command)>;
  void set_control(Control control);

  // ---- faults: the next request on `path` (without query) gets `reply`; replies queue up.
  void queue_reply(const std::string& path, Reply reply);

  // ---- observation
  // Each record as it happens: {"code_sent": {"email", "code"}}, {"granted": {"grant_id",
  // "api_key", "source", "feature"}}, {"released": grant_id}. Set it before the first request; it
  // runs on the server's thread with the backend's lock held, so it must not call the backend.
  void on_record(std::function<void(const json&)> listener);
  std::vector<Exchange> exchanges(std::string_view path = {}) const;
  std::size_t count(std::string_view path) const;
  // Forgets the requests seen so far (a benchmark's large bodies).
  void clear_exchanges();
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
