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
// The addresses go out as one JSON line, {"backend", "anon_key", "speech"}, on standard output
// or, whole, into the addresses file. The report gets one JSON line per thing that happens:
// {"code_sent": {"email", "code"}}, {"granted": {...}}, {"released": grant_id},
// {"ai_request": {"feature", "body"}}, and
// {"speech_stream": {"index", "api_key", "started", "heard_sound", "finalized", "ended"}} each
// time a stream of the speech service changes. Runs until SIGTERM or SIGINT.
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
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/standins/backend.hpp"
#include "tests/standins/speech_service.hpp"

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
                                                 "ai_queue", "ai_answers"};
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

void configure(const json& script, Backend& backend, SpeechService& speech) {
  if (script.contains("speech_messages")) speech.set_script(messages(script, "speech_messages"));
  if (script.contains("finalize_answer")) speech.set_finalize_answer(messages(script, "finalize_answer"));
  if (script.contains("speech_pace")) {
    if (!script["speech_pace"].is_number_unsigned()) refuse("speech_pace must be a positive whole number");
    speech.set_pace(script["speech_pace"].get<std::size_t>());
  }
  if (script.contains("balance_seconds")) {
    if (!script["balance_seconds"].is_number_integer()) refuse("balance_seconds must be a whole number");
    backend.set_balance(script["balance_seconds"].get<std::int64_t>());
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

json stream_record(std::size_t index, const SpeechService::Stream& s) {
  std::string key = s.authorization.starts_with("Bearer ") ? s.authorization.substr(7) : s.authorization;
  return json{{"speech_stream", {{"index", index}, {"api_key", key}, {"started", !s.start.is_null()},
                                 {"heard_sound", s.heard_sound}, {"finalized", s.finalized}, {"ended", s.ended}}}};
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
  SpeechService speech;
  Backend backend;
  configure(script, backend, speech);
  backend.on_record([&](const json& record) {
    if (record.contains("granted")) {
      std::string key = record["granted"]["api_key"], grant = record["granted"]["grant_id"];
      key_of_grant[grant] = key;
      speech.accept_key(key);
    }
    if (record.contains("released"))
      if (auto found = key_of_grant.find(record["released"].get<std::string>()); found != key_of_grant.end())
        speech.refuse_key(found->second);
    report.add(record);
  });

  std::atomic<bool> stopping{false};
  std::thread streams([&] {
    std::vector<decltype(stream_facts(SpeechService::Stream{}))> told;
    while (!stopping) {
      auto differs = [&](const std::vector<SpeechService::Stream>& now) {
        if (now.size() != told.size()) return true;
        for (std::size_t i = 0; i < now.size(); ++i)
          if (stream_facts(now[i]) != told[i]) return true;
        return false;
      };
      if (!speech.wait_for(differs, std::chrono::milliseconds(200))) continue;
      auto now = speech.streams();
      for (std::size_t i = 0; i < now.size(); ++i) {
        if (i < told.size() && stream_facts(now[i]) == told[i]) continue;
        if (i >= told.size()) told.push_back(stream_facts(now[i]));
        else told[i] = stream_facts(now[i]);
        report.add(stream_record(i, now[i]));
      }
    }
  });

  json addresses = {{"backend", backend.base_url()}, {"anon_key", Backend::kAnonKey}, {"speech", speech.url()}};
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
  return 0;
}
