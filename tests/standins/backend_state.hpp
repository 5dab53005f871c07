// The backend stand-in's inner state, shared by its three source files: backend.cpp (the server,
// accounts, functions), backend_sync.cpp (note sync and share links) and realtime.cpp (the realtime
// websocket). Everything here is guarded by `m` unless it says otherwise.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "tests/standins/backend.hpp"
#include "tests/standins/loopback_server.hpp"

namespace quorvane::standins {

struct RealtimeConnection;  // realtime.cpp; lives on the server's thread only

// The value of `name` in a request target's query ("" when absent), and %XX escapes decoded.
std::string query_value(const std::string& target, const std::string& name);
std::string decode_percent(std::string_view text);

struct Backend::State {
  LoopbackServer server;

  mutable std::mutex m;
  mutable std::condition_variable changed;
  std::vector<Exchange> seen;
  std::map<std::string, std::deque<Reply>> scripted;
  std::map<std::string, std::string> access_tokens;   // accepted access token -> e-mail
  std::map<std::string, std::string> refresh_tokens;  // refresh token -> e-mail; used ones are removed
  std::uint64_t next_id = 1;
  std::uint64_t refresh_expires_in = 3600;
  bool refresh_with_expires_at = true;
  bool refresh_with_email = true;
  std::chrono::milliseconds refresh_delay{0};
  std::optional<std::uint64_t> now;
  std::int64_t balance = 3600;
  std::optional<std::string> watch_source = "watch";
  std::vector<std::string> released;
  json ai_answer = json{{"content", "Xin chào"}, {"finish_reason", "stop"}};
  std::vector<std::string> ai_pieces = {"Xin ", "chào"};
  std::optional<std::string> ai_finish_reason;
  std::map<std::string, std::string> otp_codes;    // e-mail -> code last sent
  std::map<std::string, std::string> link_tokens;  // token -> e-mail
  std::map<std::string, std::string> pkce;         // authorization code -> challenge
  std::optional<std::string> google_email = "google.user@example.vn";
  std::map<std::string, Reply> checkout_answers;
  std::function<void(const json&)> listener;
  std::map<std::string, std::deque<Reply>> ai_queued;  // by feature
  std::map<std::string, std::function<Reply(const json&)>> ai_responders;
  std::map<std::string, Reply> ai_standing;
  std::vector<json> ai_bodies;
  Backend::AiTally ai_tally;
  Backend::Control control;  // called without `m`

  // ---- note sync
  struct Row {
    std::string note_id;
    std::int64_t rev = 0;
    std::int64_t seq = 0;
    json deleted;
    json body;
    std::size_t bytes = 0;          // the body's JSON length when live
    std::optional<json> shown_rev;  // an unreadable rev, as pullers see it
  };
  std::map<std::string, std::map<std::string, Row>> rows;  // user id -> note id -> row
  std::int64_t seq = 0;                                     // one counter for every account
  std::vector<Backend::Push> pushes;
  std::vector<Backend::Share> shares;
  std::int64_t share_clock_ms = 0;  // the last created_at given, so each is later than the one before
  Backend::SyncLimits limits;
  bool holding_pulls = false;
  std::size_t pull_releases = 0;
  std::size_t held = 0;

  // ---- realtime: what tests see; the connections themselves live on the server's thread
  std::vector<Backend::RealtimeSocket> sockets;
  bool refusing_joins = false;
  std::vector<std::weak_ptr<RealtimeConnection>> connections;  // server's thread only

  void record(const json& r) {
    if (listener) listener(r);
  }

  std::string fresh(const char* kind) { return std::string("standin-") + kind + "-" + std::to_string(next_id++); }
  std::uint64_t now_seconds() const;
  std::int64_t now_ms() const;

  // Accounts. A JWT-shaped access token for the address, accepted from now on.
  std::string issue_access(const std::string& email, std::uint64_t expires_at);
  // The e-mail of the bearer token's account, if the token is accepted.
  std::optional<std::string> bearer_email(const Exchange& x) const;

  // The built-in backend, with `m` held.
  Reply handle(const Exchange& x);
  Reply refresh(const Exchange& x);
  Reply function(const Exchange& x);
  Reply speech_session(const json& body);
  Reply checkout(const json& body);
  Reply session_for(const std::optional<std::string>& email);
  Reply otp(const Exchange& x);
  Reply verify(const Exchange& x);
  Reply authorize(const Exchange& x);
  Reply pkce_exchange(const Exchange& x);
  Reply ai_complete(const json& body);

  // Note sync and share links (backend_sync.cpp), with `m` held.
  Reply sync_rpc(const Exchange& x, const std::string& email);
  Reply note_shares(const Exchange& x, const std::string& email);
  Reply push_note(const std::string& user, const json& p);
  Reply pull_notes(const std::string& user, const json& p);
  Reply usage(const std::string& user);
  Reply share(const std::string& name, const std::string& user, const json& p);
  // Stores a row at the next revision and seq, logs the push and sends the notices.
  const Row& store(const std::string& user, const std::string& note_id, json body, json deleted,
                   const std::string& device, std::int64_t base_rev, bool notify);
  bool live(const Share& share) const;

  // Realtime (realtime.cpp). `notify` may be called with `m` held from any thread: the notice is
  // posted to the server's thread.
  void notify(const std::string& user, const Row& row);
  boost::asio::awaitable<void> realtime(boost::asio::ip::tcp::socket socket,
                                        boost::beast::http::request<boost::beast::http::string_body> upgrade);
  void deliver(const std::string& user, const json& message);  // server's thread
  void fault(const std::string& event);                        // server's thread
  void drop();                                                 // server's thread

  // File jobs (backend_filejobs.cpp). The job function's answer, with `m` held; the upload route,
  // which reads its own body, on either server.
  Reply file_job(const json& body);
  static bool is_upload(const boost::beast::http::request_header<>& head);
  boost::asio::awaitable<void> upload(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                      const boost::beast::http::request_header<>& head, std::string server);
  void start_file_jobs();

  // The control route's answer; the handler runs without `m`.
  Reply control_reply(boost::asio::ip::tcp::socket& socket, const Exchange& x);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<bool> answer(boost::asio::ip::tcp::socket& socket, Reply reply, bool keep_alive);
  // Waits for a release while pulls are held; throws when the client goes away meanwhile.
  boost::asio::awaitable<void> hold_pull(boost::asio::ip::tcp::socket& socket);

  // Declared last: destroyed first, so the upload server stops while the state it uses remains.
  std::shared_ptr<struct FileJobsState> file_jobs_state;
};

// Shared helpers of the three files.
std::string base64url(std::string_view bytes);
// The account id of an address: a lower-case UUID, the same in every run.
std::string user_uuid(const std::string& email);
// "2024-05-01T08:00:00.123+00:00" for milliseconds since the epoch.
std::string iso_time(std::int64_t ms);
// Milliseconds since the epoch of an ISO 8601 date and time with an optional fraction and zone
// ("Z" or ±HH:MM, none meaning UTC); nothing when it does not read.
std::optional<std::int64_t> parse_iso_time(std::string_view text);
// Waits `d`, or throws as soon as the client closes its side.
boost::asio::awaitable<void> pause_unless_gone(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds d);

}  // namespace quorvane::standins
