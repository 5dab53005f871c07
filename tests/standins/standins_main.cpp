// quorvane-standins: the hosted backend and the realtime speech service as one program on
// 127.0.0.1, for end-to-end runs of the whole application. The speech service accepts exactly the
// keys the backend grants (until their grant is released).
//
//   quorvane-standins --script FILE --report FILE [--addresses FILE]
//
// The script is a JSON object; every member is optional:
//   "speech_messages"  the token messages the speech service sends, one after each audio message
//   "speech_pace"      send them once every N audio messages instead
//   "finalize_answer"  the messages answering a "finalize" request
//   "balance_seconds"  the account's balance in the grant and balance answers
//   "google_email"     the address Google sign-ins come back as (null: none)
//   "watch_source"     the `source` of a web-video grant (null: none)
//   "ai_queue"         {feature: [fixture, …]}: the next ai-complete answers of that feature, in order
//   "ai_answers"       {feature: fixture}: the answer of that feature once its queue is used up
//                      (a fixture is the name of a file of tests/standins/ai/ or an inline object)
//   "sync_seed"        {email: [record, …]}: notes stored in that account before the start (each
//                      record's `id` is its note id)
//   "sync_limits"      {"max_body_bytes", "max_notes", "max_bytes", "max_live_shares"}, any of them
//   "hold_pulls"       true: every `pull_notes` answer waits for a "release_pull" command
//   "refuse_joins"     true: realtime joins are answered with an error
//   "keep_upload_bodies" N: uploads keep up to N bytes of their bodies (the "uploads" command
//                      shows the first 64 as "head_hex")
//
// While it runs, `POST /__standin/control` on the backend's port (from 127.0.0.1 only) takes one
// JSON command {"command": NAME, …} and answers JSON (400 with {"error"} when refused):
//   "phone_push"   {email, note_id, body}: another device of the account stores body -> {rev}
//   "seed"         {email, notes: [record, …]}: stored without notices -> {count}
//   "unreadable_row" {email, note_id, body?, rev?}: a row other clients might leave (body any
//                  JSON, default "not a record"; rev shown as given, e.g. "7") -> {}
//   "hold_pulls"   {on}; "release_pull" -> {held}: let one held (or the next) pull answer go
//   "limits"       the members of "sync_limits" -> the limits now
//   "refuse_joins" {on}; "close_realtime" {event: "phx_error" | "phx_close"}; "drop_sockets"
//   "expire_share" {token}
//   "stored_notes" {email} -> [{note_id, rev, seq, deleted, body}]; "user_id" {email} -> {user}
//   "realtime"     -> [{open, user, joined, joins_refused, heartbeats, renewals}]
//   "file_jobs"    -> [{job_id, filename, estimated_seconds, purpose, status, cancelled, cleaned}]
//   "script_job_status" {job_id, replies: [answer, …]}: the job's next status answers, one per
//                  request, the last one kept; {"drop": true} in the list is a request whose
//                  connection breaks off before an answer
//   "slow_uploads" {server ("relay" | "backend"), read_size, read_gap_ms, count}: the next `count`
//                  uploads to that server are read at most read_size bytes at a time, each read
//                  after read_gap_ms of silence
//   "uploads"      -> [{server ("backend" | "relay"), target, headers, announced, received, sha256,
//                  whole, finished, answered, head_hex}]
// The addresses go out as one JSON line, {"backend", "anon_key", "speech", "speech_tls", "speech_ca",
// "upload"}, on standard output or, whole, into the addresses file: "speech_tls" is the same speech
// service over TLS (wss://localhost:PORT/...), whose certificate the CA file "speech_ca" signed (made
// for this run; a client trusts it through SSL_CERT_FILE). The report gets one JSON line per thing that happens:
// {"code_sent": {"email", "code"}}, {"granted": {...}}, {"released": grant_id},
// {"ai_request": {"feature", "body"}},
// {"speech_stream": {"index", "api_key", "started", "heard_sound", "finalized", "ended", "tls"}} each
// time a stream of the speech service changes (indexes count per service), and for sync:
// {"push": {"user", "note_id", "device", "base_rev", "rev", "seq", "stored", "conflict", "error",
// "deleted", "body_edited_at", "replaced_edited_at"}} for every push (refused ones included),
// {"pull": {"user", "after", "limit", "rows", "last_seq"}} for every answered pull,
// {"pull_held": {"held"}} when a pull starts waiting, {"share": {"action", "token", "user", …}},
// and {"realtime": {"index", "event"}} with event "open", "joined", "join_refused", "renewed",
// "notice" (with "note_id") or "closed". Runs until SIGTERM or SIGINT.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/standins/backend.hpp"
#include "tests/standins/speech_service.hpp"
#include "tests/support/test_ca.hpp"

namespace {

using namespace quorvane;
using namespace quorvane::standins;

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "quorvane-standins: %s\n", why.c_str());
  std::exit(2);
}

// Appends whole lines with one write each, so a reader never sees half of one.
class Report {
 public:
  explicit Report(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
    if (fd_ < 0) refuse("cannot open the report file " + path);
  }
  void add(const json& record) {
    std::string line = record.dump() + "\n";
    std::lock_guard lock(m_);
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::fprintf(stderr, "quorvane-standins: a report line was not written\n");
  }

 private:
  int fd_;
  std::mutex m_;
};

json read_script(const std::string& path) {
  std::ifstream in(path);
  if (!in) refuse("cannot read the script " + path);
  std::stringstream text;
  text << in.rdbuf();
  json script = json::parse(text.str(), nullptr, false);
  if (!script.is_object()) refuse("the script is not a JSON object");
  static const std::vector<std::string> known = {"speech_messages", "speech_pace", "finalize_answer",
                                                 "balance_seconds", "google_email", "watch_source",
                                                 "ai_queue", "ai_answers", "sync_seed", "sync_limits",
                                                 "hold_pulls", "refuse_joins", "keep_upload_bodies"};
  for (auto& [key, value] : script.items())
    if (std::find(known.begin(), known.end(), key) == known.end()) refuse("unknown script member \"" + key + "\"");
  return script;
}

std::vector<json> messages(const json& script, const char* key) {
  const json& list = script[key];
  if (!list.is_array()) refuse(std::string(key) + " must be a list of messages");
  return list.get<std::vector<json>>();
}

std::optional<std::string> optional_text(const json& script, const char* key) {
  const json& value = script[key];
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) refuse(std::string(key) + " must be a text or null");
  return value.get<std::string>();
}

Backend::SyncLimits limits_from(const json& given, Backend::SyncLimits limits) {
  if (!given.is_object()) throw std::invalid_argument("limits are an object");
  auto size = [&](const char* key, std::size_t& into) {
    if (!given.contains(key)) return;
    if (!given[key].is_number_unsigned()) throw std::invalid_argument(std::string(key) + " must be a whole number");
    into = given[key].get<std::size_t>();
  };
  size("max_body_bytes", limits.max_body_bytes);
  size("max_notes", limits.max_notes);
  size("max_bytes", limits.max_bytes);
  size("max_live_shares", limits.max_live_shares);
  return limits;
}

std::string text_member(const json& c, const char* key) {
  if (!c.value(key, json()).is_string()) throw std::invalid_argument(std::string(key) + " must be a text");
  return c[key].get<std::string>();
}

bool flag_member(const json& c, const char* key) {
  if (!c.value(key, json()).is_boolean()) throw std::invalid_argument(std::string(key) + " must be true or false");
  return c[key].get<bool>();
}

json row_json(const Backend::SyncNote& n) {
  return json{{"note_id", n.note_id}, {"rev", n.rev}, {"seq", n.seq}, {"deleted", n.deleted}, {"body", n.body}};
}

// The first bytes of a kept upload body, enough to tell its format.
std::string hex_head(const std::string& body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < body.size() && i < 64; ++i) {
    out += kHex[static_cast<unsigned char>(body[i]) >> 4];
    out += kHex[static_cast<unsigned char>(body[i]) & 15];
  }
  return out;
}

// The control route's commands; a thrown error becomes a 400 answer.
json control(const json& c, Backend& backend) {
  if (!c.is_object()) throw std::invalid_argument("a command is a JSON object");
  std::string name = text_member(c, "command");
  if (name == "phone_push")
    return json{{"rev", backend.phone_push(text_member(c, "email"), text_member(c, "note_id"), c.value("body", json()))}};
  if (name == "seed") {
    if (!c.value("notes", json()).is_array()) throw std::invalid_argument("notes must be a list of records");
    backend.seed_notes(text_member(c, "email"), c["notes"].get<std::vector<json>>());
    return json{{"count", c["notes"].size()}};
  }
  if (name == "unreadable_row") {
    std::optional<json> rev;
    if (c.contains("rev")) rev = c["rev"];
    backend.inject_row(text_member(c, "email"), text_member(c, "note_id"), c.value("body", json("not a record")), rev);
    return json::object();
  }
  if (name == "hold_pulls") {
    backend.hold_pulls(flag_member(c, "on"));
    return json::object();
  }
  if (name == "release_pull") {
    backend.release_pull();
    return json{{"held", backend.held_pulls()}};
  }
  if (name == "limits") {
    auto limits = limits_from(c.value("limits", c), backend.sync_limits());
    backend.set_sync_limits(limits);
    return json{{"max_body_bytes", limits.max_body_bytes}, {"max_notes", limits.max_notes},
                {"max_bytes", limits.max_bytes}, {"max_live_shares", limits.max_live_shares}};
  }
  if (name == "refuse_joins") {
    backend.refuse_joins(flag_member(c, "on"));
    return json::object();
  }
  if (name == "close_realtime") {
    backend.realtime_fault(text_member(c, "event"));
    return json::object();
  }
  if (name == "drop_sockets") {
    backend.drop_sockets();
    return json::object();
  }
  if (name == "expire_share") {
    backend.expire_share(text_member(c, "token"));
    return json::object();
  }
  if (name == "stored_notes") {
    json out = json::array();
    for (const auto& n : backend.stored_notes(text_member(c, "email"))) out.push_back(row_json(n));
    return out;
  }
  if (name == "user_id") return json{{"user", backend.user_id(text_member(c, "email"))}};
  if (name == "realtime") {
    json out = json::array();
    for (const auto& s : backend.realtime_sockets())
      out.push_back(json{{"open", s.open}, {"user", s.user ? json(*s.user) : json(nullptr)}, {"joined", s.joined},
                         {"joins_refused", s.joins_refused}, {"heartbeats", s.heartbeats}, {"renewals", s.renewals}});
    return out;
  }
  if (name == "file_jobs") {
    json out = json::array();
    for (const auto& j : backend.file_jobs())
      out.push_back(json{{"job_id", j.job_id}, {"filename", j.filename}, {"estimated_seconds", j.estimated_seconds},
                         {"purpose", j.purpose}, {"status", j.status}, {"cancelled", j.cancelled}, {"cleaned", j.cleaned}});
    return out;
  }
  if (name == "script_job_status") {
    std::vector<Reply> replies;
    for (const auto& r : c.value("replies", json::array())) {
      Reply reply = Reply::json_body(200, r);
      if (r.is_object() && r.value("drop", false) == true) reply.drop = true;
      replies.push_back(std::move(reply));
    }
    if (replies.empty()) throw std::invalid_argument("replies must be a list of status answers");
    backend.script_job_status(text_member(c, "job_id"), std::move(replies));
    return json::object();
  }
  if (name == "slow_uploads") {
    const json server_value = c.value("server", json("relay"));
    std::string server = server_value.is_string() ? server_value.get<std::string>() : "";
    if (server != "relay" && server != "backend") throw std::invalid_argument("server must be \"relay\" or \"backend\"");
    auto whole = [&](const char* key, std::uint64_t fallback) {
      const json v = c.value(key, json(fallback));
      if (!v.is_number_unsigned()) throw std::invalid_argument(std::string(key) + " must be a whole number");
      return v.get<std::uint64_t>();
    };
    Backend::UploadFault fault;
    fault.read_size = static_cast<std::size_t>(whole("read_size", 16 * 1024));
    fault.read_gap = std::chrono::milliseconds(whole("read_gap_ms", 50));
    if (fault.read_size == 0) throw std::invalid_argument("read_size must be above 0");
    for (std::uint64_t i = whole("count", 1); i > 0; --i) backend.queue_upload_fault(server, fault);
    return json::object();
  }
  if (name == "uploads") {
    json out = json::array();
    for (const auto& u : backend.uploads())
      out.push_back(json{{"server", u.server}, {"target", u.target}, {"headers", u.headers}, {"announced", u.announced},
                         {"received", u.received}, {"sha256", u.sha256}, {"whole", u.whole},
                         {"finished", u.finished}, {"answered", u.answered},
                         {"head_hex", hex_head(u.body)}});
    return out;
  }
  throw std::invalid_argument("unknown command \"" + name + "\"");
}

void configure_speech(const json& script, SpeechService& speech) {
  if (script.contains("speech_messages")) speech.set_script(messages(script, "speech_messages"));
  if (script.contains("finalize_answer")) speech.set_finalize_answer(messages(script, "finalize_answer"));
  if (script.contains("speech_pace")) {
    if (!script["speech_pace"].is_number_unsigned()) refuse("speech_pace must be a positive whole number");
    speech.set_pace(script["speech_pace"].get<std::size_t>());
  }
}

void configure(const json& script, Backend& backend, SpeechService& speech) {
  configure_speech(script, speech);
  if (script.contains("balance_seconds")) {
    if (!script["balance_seconds"].is_number_integer()) refuse("balance_seconds must be a whole number");
    backend.set_balance(script["balance_seconds"].get<std::int64_t>());
  }
  if (script.contains("keep_upload_bodies")) {
    if (!script["keep_upload_bodies"].is_number_unsigned()) refuse("keep_upload_bodies must be a byte count");
    backend.keep_upload_bodies(script["keep_upload_bodies"].get<std::size_t>());
  }
  if (script.contains("google_email")) backend.set_google_email(optional_text(script, "google_email"));
  if (script.contains("watch_source")) backend.set_watch_source(optional_text(script, "watch_source"));
  auto fixture = [](const json& f) {
    try {
      return f.is_string() ? ai_fixture(f.get<std::string>()) : ai_reply(f);
    } catch (const std::exception& e) {
      refuse(e.what());
    }
  };
  if (script.contains("ai_queue")) {
    if (!script["ai_queue"].is_object()) refuse("ai_queue must map features to lists of fixtures");
    for (auto& [feature, list] : script["ai_queue"].items()) {
      if (!list.is_array()) refuse("ai_queue must map features to lists of fixtures");
      for (const auto& f : list) backend.queue_ai(feature, fixture(f));
    }
  }
  try {
    if (script.contains("sync_limits")) backend.set_sync_limits(limits_from(script["sync_limits"], backend.sync_limits()));
    if (script.contains("sync_seed")) {
      if (!script["sync_seed"].is_object()) refuse("sync_seed must map e-mails to lists of records");
      for (auto& [email, list] : script["sync_seed"].items()) {
        if (!list.is_array()) refuse("sync_seed must map e-mails to lists of records");
        backend.seed_notes(email, list.get<std::vector<json>>());
      }
    }
    if (script.contains("hold_pulls")) backend.hold_pulls(flag_member(script, "hold_pulls"));
    if (script.contains("refuse_joins")) backend.refuse_joins(flag_member(script, "refuse_joins"));
  } catch (const std::exception& e) {
    refuse(e.what());
  }
  if (script.contains("ai_answers")) {
    if (!script["ai_answers"].is_object()) refuse("ai_answers must map features to fixtures");
    for (auto& [feature, f] : script["ai_answers"].items()) backend.set_ai_feature_answer(feature, fixture(f));
  }
}

void write_whole(const std::string& path, const std::string& text) {
  // Written beside and renamed, so whoever watches for the file reads it whole.
  std::string partial = path + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    if (!out.flush()) refuse("cannot write " + partial);
  }
  std::error_code error;
  std::filesystem::rename(partial, path, error);
  if (error) refuse("cannot write " + path + ": " + error.message());
}

json stream_record(std::size_t index, const SpeechService::Stream& s, bool tls) {
  std::string key = s.authorization.starts_with("Bearer ") ? s.authorization.substr(7) : s.authorization;
  return json{{"speech_stream", {{"index", index}, {"api_key", key}, {"started", !s.start.is_null()},
                                 {"heard_sound", s.heard_sound}, {"finalized", s.finalized}, {"ended", s.ended},
                                 {"tls", tls}}}};
}

// What the report says of a stream; audio byte counts change all the time and are left out.
auto stream_facts(const SpeechService::Stream& s) {
  return std::make_tuple(s.authorization, !s.start.is_null(), s.heard_sound, s.finalized, s.ended);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--script" || arg == "--report" || arg == "--addresses") && i + 1 < argc) options[arg] = argv[++i];
    else refuse("usage: quorvane-standins --script FILE --report FILE [--addresses FILE]");
  }
  if (!options.count("--script") || !options.count("--report"))
    refuse("usage: quorvane-standins --script FILE --report FILE [--addresses FILE]");
  if (sodium_init() < 0) refuse("libsodium failed to initialise");
  json script = read_script(options["--script"]);
  Report report(options["--report"]);

  // The servers' threads inherit this mask; the main thread takes the signals with sigwait.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  // The backend calls into the speech service and the report: it is declared last, so it stops first.
  std::map<std::string, std::string> key_of_grant;  // touched only under the backend's lock
  test_support::TestCa ca("standins");
  SpeechService speech;
  SpeechService speech_tls(ca.localhost());
  Backend backend;
  backend.on_record([&](const json& record) {
    if (record.contains("granted")) {
      std::string key = record["granted"]["api_key"], grant = record["granted"]["grant_id"];
      key_of_grant[grant] = key;
      speech.accept_key(key);
      speech_tls.accept_key(key);
    }
    if (record.contains("released"))
      if (auto found = key_of_grant.find(record["released"].get<std::string>()); found != key_of_grant.end())
        for (auto* service : {&speech, &speech_tls}) service->refuse_key(found->second);
    report.add(record);
  });
  configure(script, backend, speech);
  configure_speech(script, speech_tls);  // after the listener, so seeded notes are reported too
  backend.set_control([&backend](const json& command) { return control(command, backend); });

  std::atomic<bool> stopping{false};
  // One reporter per speech service.
  auto report_streams = [&](SpeechService& service, bool tls) {
    std::vector<decltype(stream_facts(SpeechService::Stream{}))> told;
    while (!stopping) {
      auto differs = [&](const std::vector<SpeechService::Stream>& now) {
        if (now.size() != told.size()) return true;
        for (std::size_t i = 0; i < now.size(); ++i)
          if (stream_facts(now[i]) != told[i]) return true;
        return false;
      };
      if (!service.wait_for(differs, std::chrono::milliseconds(200))) continue;
      auto now = service.streams();
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (i < told.size() && stream_facts(now[i]) == told[i]) continue;
        if (i >= told.size()) told.push_back(stream_facts(now[i]));
        else told[i] = stream_facts(now[i]);
        report.add(stream_record(i, now[i], tls));
      }
    }
  };
  std::thread streams([&] { report_streams(speech, false); });
  std::thread tls_streams([&] { report_streams(speech_tls, true); });

  json addresses = {{"backend", backend.base_url()}, {"anon_key", Backend::kAnonKey}, {"speech", speech.url()},
                    {"speech_tls", speech_tls.wss_url()}, {"speech_ca", ca.ca_file()},
                    {"upload", backend.upload_server_url()}};
  if (options.count("--addresses")) {
    write_whole(options["--addresses"], addresses.dump() + "\n");
  } else {
    std::printf("%s\n", addresses.dump().c_str());
    std::fflush(stdout);
  }

  int signal_number = 0;
  sigwait(&ending, &signal_number);
  stopping = true;
  streams.join();
  tls_streams.join();
  return 0;
}
