// The backend stand-in's realtime websocket, "/realtime/v1/websocket?apikey=…&vsn=1.0.0": Phoenix
// JSON frames {topic, event, payload, ref, join_ref}. A channel joins for the "note_sync" table with a
// filter naming the user of its access token; heartbeats and token renewals are answered; every
// stored change of an account goes as one "postgres_changes" message to that account's joined
// channels only. Connections live on the server's thread; tests see them through `sockets`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/standins/backend_state.hpp"

namespace quorvane::standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// One per accepted websocket and touched only on the server's thread; the reader fills `out`, a
// separate writer coroutine drains it, and `index` points at the socket's entry in `sockets`,
// which the tests read.
struct RealtimeConnection {
  explicit RealtimeConnection(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}
  std::size_t index = 0;
  websocket::stream<tcp::socket> ws;
  asio::steady_timer wake;  // cancelled when there is something to write
  std::deque<std::string> out;
  bool ended = false;
  bool joined = false;
  std::string user, topic;
  json join_ref;
  // The subscription ids handed out at the last join, repeated in each notice so the client can
  // match its bindings.
  std::vector<int> ids;
};

namespace {

// Ids keep rising across all connections and joins, so no two bindings share one.
int next_subscription_id() {
  static int next = 40000;
  return ++next;
}

json frame(const std::string& topic, const std::string& event, json payload, json ref, json join_ref) {
  return json{{"topic", topic}, {"event", event}, {"payload", std::move(payload)}, {"ref", std::move(ref)},
              {"join_ref", std::move(join_ref)}};
}

// Why a join's postgres_changes bindings are refused for `user`; empty when they are served.
std::string binding_problem(const json& payload, const std::string& user) {
  // Every binding must name the note_sync table in schema public with a filter on exactly this
  // user, and the first binding that fails gives the reason.
  if (!payload.is_object() || !payload.value("config", json()).is_object()) return "config missing";
  const json& changes = payload["config"].value("postgres_changes", json());
  if (!changes.is_array() || changes.empty()) return "no postgres_changes bindings";
  for (const auto& b : changes) {
    if (!b.is_object()) return "a binding is not an object";
    std::string event = b.value("event", "");
    if (event != "*" && event != "INSERT" && event != "UPDATE" && event != "DELETE") return "unknown event " + event;
    if (b.value("schema", "") != "public") return "schema must be public";
    if (b.value("table", "") != "note_sync") return "table must be note_sync";
    if (b.value("filter", "") != "user_id=eq." + user) return "Unauthorized: the filter names another user";
  }
  return {};
}

}  // namespace

asio::awaitable<void> Backend::State::realtime(tcp::socket socket, http::request<http::string_body> upgrade) {
  std::string target(upgrade.target());
  // The API key is checked before the upgrade; a wrong key gets a plain HTTP 401 and the socket is
  // closed without a websocket.
  if (decode_percent(query_value(target, "apikey")) != kAnonKey) {
    http::response<http::string_body> refusal{http::status::unauthorized, upgrade.version()};
    refusal.set(http::field::content_type, "application/json");
    refusal.body() = json{{"message", "Invalid API key"}}.dump();
    refusal.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(socket, refusal, asio::redirect_error(use_awaitable, ec));
    socket.close(ec);
    co_return;
  }
  // Shared so that the writer coroutine can keep the connection alive; deliver, fault and drop
  // reach it through weak pointers.
  auto conn = std::make_shared<RealtimeConnection>(std::move(socket));
  try {
    co_await conn->ws.async_accept(upgrade, use_awaitable);
  } catch (const std::exception&) {
    co_return;
  }
  {
    std::lock_guard lock(m);
    sockets.push_back(Backend::RealtimeSocket{});
    // Entries are never removed from `sockets`, so this index stays valid for the life of the
    // state.
    conn->index = sockets.size() - 1;
    record(json{{"realtime", {{"index", conn->index}, {"event", "open"}}}});
  }
  changed.notify_all();
  // `connections` is used only on the server's thread (notify, fault and drop post their work
  // there), so it needs no lock.
  connections.push_back(conn);

  // Changes a socket's record under the lock, then wakes waiting tests after the lock is released.
  auto observe = [this, index = conn->index](auto&& change) {
    {
      std::lock_guard lock(m);
      change(sockets[index]);
    }
    changed.notify_all();
  };
  auto send = [&observe, conn](const json& message) {
    conn->out.push_back(message.dump());
    // Cancelling the timer ends the writer's wait so it picks up the new frame.
    conn->wake.cancel();
    observe([&](Backend::RealtimeSocket& s) { s.sent.push_back(message); });
  };
  auto reply = [&send](const std::string& topic, const json& ref, const json& join_ref, const char* status, json response) {
    send(frame(topic, "phx_reply", json{{"status", status}, {"response", std::move(response)}}, ref, join_ref));
  };

  // The writer: one frame at a time, in order, until the reader ends.
  asio::co_spawn(
      conn->ws.get_executor(),
      [conn]() -> asio::awaitable<void> {
        // The queue is drained before `ended` is checked, so replies queued by the reader's last
        // steps are still written; a failed write simply ends the writer.
        try {
          for (;;) {
            while (!conn->out.empty()) {
              std::string text = std::move(conn->out.front());
              conn->out.pop_front();
              conn->ws.text(true);
              co_await conn->ws.async_write(asio::buffer(text), use_awaitable);
            }
            if (conn->ended) co_return;
            beast::error_code ec;
            // Waits with no deadline; only cancel ends it, and redirect_error keeps that
            // cancellation from throwing.
            conn->wake.expires_at(asio::steady_timer::time_point::max());
            co_await conn->wake.async_wait(asio::redirect_error(use_awaitable, ec));
          }
        } catch (const std::exception&) {
        }
      },
      asio::detached);

  try {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await conn->ws.async_read(buffer, use_awaitable);
      // Parsed without exceptions; an unreadable frame is logged as "<unreadable>" and a
      // non-object is ignored without a reply.
      json message = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      observe([&](Backend::RealtimeSocket& s) { s.received.push_back(message.is_discarded() ? json("<unreadable>") : message); });
      if (!message.is_object()) continue;
      std::string topic = message.value("topic", json()).is_string() ? message["topic"].get<std::string>() : "";
      std::string event = message.value("event", json()).is_string() ? message["event"].get<std::string>() : "";
      json payload = message.value("payload", json());
      json ref = message.value("ref", json());
      json join_ref = message.value("join_ref", json());

      if (topic == "phoenix" && event == "heartbeat") {
        observe([](Backend::RealtimeSocket& s) { ++s.heartbeats; });
        // Heartbeats are answered with a null join_ref, as they belong to no channel.
        reply("phoenix", ref, nullptr, "ok", json::object());
      } else if (event == "phx_join" && topic.starts_with("realtime:")) {
        std::optional<std::string> user;
        bool refusing;
        {
          std::lock_guard lock(m);
          refusing = refusing_joins;
          if (payload.is_object() && payload.value("access_token", json()).is_string())
            if (auto found = access_tokens.find(payload["access_token"].get<std::string>()); found != access_tokens.end())
              user = user_uuid(found->second);
        }
        // The refusal switch wins, then an unknown token, then the binding checks.
        std::string problem = refusing       ? "join refused by the stand-in's switch"
                              : !user        ? "Invalid JWT"
                                             : binding_problem(payload, *user);
        if (!problem.empty()) {
          observe([&](Backend::RealtimeSocket& s) {
            ++s.joins_refused;
            record(json{{"realtime", {{"index", conn->index}, {"event", "join_refused"}, {"reason", problem}}}});
          });
          reply(topic, ref, join_ref, "error", json{{"reason", problem}});
          continue;
        }
        // A new join replaces any earlier channel of this connection, along with its subscription
        // ids.
        conn->joined = true;
        conn->user = *user;
        conn->topic = topic;
        conn->join_ref = join_ref;
        conn->ids.clear();
        json bindings = json::array();
        for (const auto& b : payload["config"]["postgres_changes"]) {
          int id = next_subscription_id();
          conn->ids.push_back(id);
          bindings.push_back(json{{"id", id}, {"event", b["event"]}, {"schema", b["schema"]}, {"table", b["table"]},
                                  {"filter", b["filter"]}});
        }
        observe([&](Backend::RealtimeSocket& s) {
          s.joined = true;
          s.user = *user;
          record(json{{"realtime", {{"index", conn->index}, {"event", "joined"}, {"user", *user}}}});
        });
        reply(topic, ref, join_ref, "ok", json{{"postgres_changes", bindings}});
        // The subscribed notice follows the ok reply and names the channel without the "realtime:"
        // prefix.
        send(frame(topic, "system",
                   json{{"status", "ok"}, {"message", "Subscribed to PostgreSQL"}, {"extension", "postgres_changes"},
                        {"channel", topic.substr(std::string_view("realtime:").size())}},
                   nullptr, join_ref));
      } else if (event == "access_token" && conn->joined && topic == conn->topic) {
        std::optional<std::string> user;
        {
          std::lock_guard lock(m);
          if (payload.is_object() && payload.value("access_token", json()).is_string())
            if (auto found = access_tokens.find(payload["access_token"].get<std::string>()); found != access_tokens.end())
              user = user_uuid(found->second);
        }
        // A missing or unknown token leaves `user` empty, which never matches, so it ends the
        // channel like another user's token.
        if (user == conn->user) {
          observe([&](Backend::RealtimeSocket& s) {
            ++s.renewals;
            record(json{{"realtime", {{"index", conn->index}, {"event", "renewed"}}}});
          });
        } else {
          // A token that is not this user's ends the channel, as the service does.
          conn->joined = false;
          observe([](Backend::RealtimeSocket& s) { s.joined = false; });
          send(frame(topic, "system", json{{"status", "error"}, {"message", "Invalid token"}, {"extension", "system"}},
                     nullptr, conn->join_ref));
          send(frame(topic, "phx_close", json::object(), conn->join_ref, conn->join_ref));
        }
      } else if (event == "phx_leave" && conn->joined && topic == conn->topic) {
        conn->joined = false;
        observe([](Backend::RealtimeSocket& s) { s.joined = false; });
        reply(topic, ref, join_ref, "ok", json::object());
      }
    }
  } catch (const std::exception&) {
    // The client went away, or its socket was dropped.
  }
  // After the reader stops, `ended` is set and the timer cancelled so the writer flushes what is
  // queued and then exits.
  conn->ended = true;
  conn->joined = false;
  conn->wake.cancel();
  observe([&](Backend::RealtimeSocket& s) {
    s.open = false;
    s.joined = false;
    record(json{{"realtime", {{"index", conn->index}, {"event", "closed"}}}});
  });
}

// Builds one change message for a stored row; rev 1 counts as an INSERT, and a later rev as an
// UPDATE whose old_record holds only the keys.
void Backend::State::notify(const std::string& user, const Row& row) {
  json record_json = {{"note_id", row.note_id}, {"rev", row.shown_rev.value_or(json(row.rev))}, {"seq", row.seq},
                      {"user_id", user}};
  json data = {{"type", row.rev == 1 ? "INSERT" : "UPDATE"},
               {"table", "note_sync"},
               {"schema", "public"},
               {"record", record_json},
               {"old_record", row.rev == 1 ? json::object() : json{{"note_id", row.note_id}, {"user_id", user}}},
               {"columns", json::array({json{{"name", "note_id"}, {"type", "uuid"}}, json{{"name", "rev"}, {"type", "int8"}},
                                        json{{"name", "seq"}, {"type", "int8"}}, json{{"name", "user_id"}, {"type", "uuid"}}})},
               {"commit_timestamp", iso_time(now_ms())},
               {"errors", nullptr}};
  // Delivery is posted to the server's thread because `connections` and the write queues live
  // there.
  asio::post(server.io(), [this, user, data] { deliver(user, data); });
}

void Backend::State::deliver(const std::string& user, const json& data) {
  for (auto& weak : connections) {
    auto conn = weak.lock();
    // Only joined channels of this account receive the notice, and each one gets its own topic,
    // join_ref and subscription ids.
    if (!conn || conn->ended || !conn->joined || conn->user != user) continue;
    json message = frame(conn->topic, "postgres_changes", json{{"data", data}, {"ids", conn->ids}}, nullptr, conn->join_ref);
    conn->out.push_back(message.dump());
    conn->wake.cancel();
    {
      std::lock_guard lock(m);
      sockets[conn->index].sent.push_back(message);
      record(json{{"realtime", {{"index", conn->index}, {"event", "notice"}, {"note_id", data["record"]["note_id"]}}}});
    }
    changed.notify_all();
  }
}

void Backend::State::fault(const std::string& event) {
  for (auto& weak : connections) {
    auto conn = weak.lock();
    // Reaches every joined channel of every account and leaves each one unjoined, so clients must
    // join again.
    if (!conn || conn->ended || !conn->joined) continue;
    json message = frame(conn->topic, event, json::object(), conn->join_ref, conn->join_ref);
    conn->joined = false;
    conn->out.push_back(message.dump());
    conn->wake.cancel();
    {
      std::lock_guard lock(m);
      sockets[conn->index].sent.push_back(message);
      sockets[conn->index].joined = false;
    }
    changed.notify_all();
  }
}

void Backend::State::drop() {
  for (auto& weak : connections) {
    auto conn = weak.lock();
    if (!conn || conn->ended) continue;
    beast::error_code ec;
    // Closing the socket fails the reader's pending read, which then runs the usual closing steps
    // for the connection.
    beast::get_lowest_layer(conn->ws).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(conn->ws).close(ec);
  }
}

std::vector<Backend::RealtimeSocket> Backend::realtime_sockets() const {
  std::lock_guard lock(state_->m);
  return state_->sockets;
}

void Backend::refuse_joins(bool on) {
  std::lock_guard lock(state_->m);
  state_->refusing_joins = on;
}

void Backend::realtime_fault(const std::string& event) {
  // The event is checked on the caller's thread so that a bad one throws there instead of on the
  // server's thread.
  if (event != "phx_error" && event != "phx_close") throw std::invalid_argument("a realtime fault is phx_error or phx_close");
  // The fault runs later on the server's thread; this call returns before any frame is sent.
  asio::post(state_->server.io(), [s = state_.get(), event] { s->fault(event); });
}

void Backend::drop_sockets() {
  asio::post(state_->server.io(), [s = state_.get()] { s->drop(); });
}

}  // namespace quorvane::standins
