// The speech worker program as the desktop process meets it: the real program, started the way the
// desktop starts it, against the speech-service stand-in, spoken to by a scripted desktop peer over
// its loopback connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/worker_line.hpp"
#include "tests/standins/speech_service.hpp"
#include "tests/support/temp_folder.hpp"

// The test process's own environment, copied as the base of the worker's.
extern char** environ;

namespace quorvane::speech_worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 60s;
// Handed to the worker as ASR_TOKEN. The hello must carry exactly this text.
constexpr const char* kToken = "4242-1800000000000000000";

// The worker of this build: a sanitizer build keeps its own beside its tests, every other build
// places it in the source tree where the desktop process looks for it.
fs::path worker_program() {
  // Two levels up from the test binary, then the worker's dist path.
  fs::path beside = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "worker-dist/quorvane-worker/quorvane-worker";
  if (fs::exists(beside)) return beside;
  return fs::path(QUORVANE_SOURCE_ROOT) / "worker-dist/quorvane-worker/quorvane-worker";
}

// Empty for anything that is not an object with a string "type", so junk never matches a real
// type.
std::string type_of(const json& m) {
  auto t = m.is_object() ? m.find("type") : m.end();
  return m.is_object() && t != m.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// 1600 samples at 16 kHz is 0.1 s of a 440 Hz tone at amplitude 0.3. The phase and the capture
// time both advance 0.1 s per block, so consecutive blocks join without a jump.
std::string tone_line(const std::string& source, int block) {
  std::vector<float> samples(1600);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * (block * 0.1 + i / 16000.0)));
  return worker::audio_line(source, samples.data(), samples.size(), 1'800'000'000.0 + block * 0.1);
}

// The desktop side of one connection: every line the worker sends, kept in order, and the speech-key
// requests answered by a policy as the desktop's key broker would.
class Peer {
 public:
  // The members of the answer to a key request (without `type` and `request_id`).
  using KeyPolicy = std::function<json(const json& request)>;

  // The reader thread starts at once and runs until the worker closes the connection or the socket
  // is shut down.
  Peer(int fd, KeyPolicy policy) : fd_(fd), policy_(std::move(policy)) {
    reader_ = std::thread([this] { read(); });
  }
  // The shutdown wakes the reader, which may be blocked in a read. Joining first would hang, and
  // closing before the join would pull the descriptor out from under it.
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  void send(const json& m) { send_raw(worker::line_of(m)); }
  // The write lock orders these writes with the key answers that the reader thread sends.
  void send_raw(const std::string& line) {
    std::lock_guard lock(write_);
    ASSERT_TRUE(worker::write_all(fd_, line).ok());
  }
  std::vector<json> all() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  std::vector<json> of_type(const std::string& type) const {
    std::vector<json> out;
    for (auto& m : all())
      if (type_of(m) == type) out.push_back(m);
    return out;
  }
  // Also returns when the connection closes. The result is checked again then, so a close gives
  // false rather than waiting out the limit.
  bool wait_for(const std::function<bool(const std::vector<json>&)>& done, std::chrono::seconds limit = kDeadline) const {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, limit, [&] { return done(seen_) || closed_; });
    return done(seen_);
  }
  // The first message of a type for which `match` holds, waiting for it.
  std::optional<json> message(const std::string& type, const std::function<bool(const json&)>& match = nullptr) const {
    std::optional<json> found;
    wait_for([&](const std::vector<json>& seen) {
      for (const auto& m : seen)
        if (type_of(m) == type && (!match || match(m))) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  std::size_t count(const std::string& type) const { return of_type(type).size(); }
  // Every line sent before this call has been handled once its answer arrives: the worker reads
  // its lines in order on one thread.
  void sync() {
    std::string id = "sync-" + std::to_string(++syncs_);
    send(json{{"type", "voice_embed"}, {"id", id}, {"pcm16", ""}});
    ASSERT_TRUE(message("voice_embedding", [&](const json& m) { return m["id"] == id; })) << "no answer to " << id;
  }
  bool wait_closed(std::chrono::seconds limit = kDeadline) const {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return closed_; });
  }

 private:
  // Parses each line and stores it under m_. Waiters are woken after every line and once more at
  // end of stream, after closed_ is set.
  void read() {
    worker::LineReader reader(fd_);
    while (auto line = reader.next()) {
      // Of synthesized speech only what the tests look at is kept: how much sound, how loud. Its
      // samples are taken out before the line is parsed: long texts bring hundreds of megabytes.
      std::optional<std::vector<float>> samples;
      // Matches only lines shaped like the worker's tts_audio lines. The 8 skipped characters are
      // the `,"pcm":"` prefix itself.
      if (auto at = line->find(R"(,"pcm":")"); at != std::string::npos && line->ends_with(R"("type":"tts_audio"})")) {
        auto start = at + 8, end = line->find('"', start);
        if (end != std::string::npos) {
          samples = worker::decode_samples(std::string_view(*line).substr(start, end - start));
          line->erase(at, end + 1 - at);
        }
      }
      // Parsing does not throw, so an unparsable line is kept as a discarded value whose type_of
      // is empty.
      json m = json::parse(*line, nullptr, false);
      if (type_of(m) == "tts_audio") {
        float peak = 0;
        if (samples)
          for (float x : *samples) peak = std::max(peak, std::fabs(x));
        m["samples"] = samples ? samples->size() : 0;
        m["peak"] = peak;
      }
      // The answer is sent before the request is stored, so a test that sees a request knows its
      // answer has already been written. A null answer sends nothing.
      if (type_of(m) == "soniox_key_request" && policy_) {
        json answer = policy_(m);
        if (!answer.is_null()) {
          answer["type"] = "soniox_key";
          answer["request_id"] = m.value("request_id", json());
          send(answer);
        }
      }
      {
        std::lock_guard lock(m_);
        seen_.push_back(std::move(m));
      }
      changed_.notify_all();
    }
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    changed_.notify_all();
  }

  int fd_;
  KeyPolicy policy_;
  std::mutex write_;
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<json> seen_;
  bool closed_ = false;
  int syncs_ = 0;
  std::thread reader_;
};

// One run of the worker program with the environment the desktop process gives it.
class WorkerProgram {
 public:
  // Starts from the test's environment and removes variables that would change the worker's key or
  // service choice. It then sets the launch token, and `settings` overrides last. Construction
  // waits for the worker's ready line.
  explicit WorkerProgram(const std::map<std::string, std::string>& settings) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"SONIOX_API_KEY", "SONIOX_MANAGED", "ASR_TOKEN", "QUORVANE_SONIOX_URL", "TTS_MODEL_DIR"})
      env.erase(name);
    env["ASR_TOKEN"] = kToken;
    for (const auto& [name, value] : settings) env[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into `entries`, which must stay alive until posix_spawn returns.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    log_ = folder_.path / "worker.log";
    int out[2];
    // O_CLOEXEC keeps the pipe out of other children. dup2 onto descriptor 1 gives the worker a
    // copy without that flag.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The worker's stderr is appended to the log file that tests read through log().
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string program = worker_program().string();
    char* argv[] = {program.data(), nullptr};
    int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start " + program);
    }
    worker::LineReader reader(out[0]);
    // Only the first stdout line is read. It must be a "ready" message with an unsigned "port", or
    // construction throws.
    auto ready = reader.next();
    ::close(out[0]);
    json line = ready ? json::parse(*ready, nullptr, false) : json();
    if (type_of(line) != "ready" || !line["port"].is_number_unsigned()) throw std::runtime_error("no ready line");
    port_ = line["port"].get<unsigned short>();
  }
  // Gives the worker 30 s to end on its own, then kills it and reaps it so no zombie is left.
  ~WorkerProgram() {
    if (pid_ > 0 && !exited(30s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // A raw connection to the worker's port.
  int dial() const {
    // Returns -1 when the connect fails, so callers can tell a refused port apart.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // The desktop's connection: the hello with the launch token, then the worker's "connected".
  std::unique_ptr<Peer> connect(Peer::KeyPolicy policy = nullptr) const {
    int fd = dial();
    if (fd < 0) return nullptr;
    auto peer = std::make_unique<Peer>(fd, std::move(policy));
    peer->send(json{{"type", "hello"}, {"token", kToken}});
    if (!peer->message("connected")) return nullptr;
    return peer;
  }
  // Waits for the program to end; true once it has.
  bool exited(std::chrono::seconds limit) {
    if (pid_ <= 0) return true;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::optional<int> status() const { return status_; }
  // The processes the worker started.
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    std::error_code ignored;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ignored)) {
      std::ifstream list(task.path() / "children");
      for (pid_t child; list >> child;) out.push_back(child);
    }
    return out;
  }
  std::string log() const { return test_support::read_file(log_); }

 private:
  // Built before the constructor body runs, so the log path exists. It is destroyed after the
  // destructor body has ended the process.
  test_support::TempFolder folder_{"qv-worker"};
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  unsigned short port_ = 0;
};

// Counts overlapping matches, since the search resumes one character on. Example: "aaa" holds "aa"
// twice.
std::size_t count_in(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A worker with a key of its own.
std::unique_ptr<WorkerProgram> own_key(standins::SpeechService& service) {
  service.accept_key("own-key");
  return std::make_unique<WorkerProgram>(
      std::map<std::string, std::string>{{"SONIOX_API_KEY", "own-key"}, {"QUORVANE_SONIOX_URL", service.url()}});
}
// A worker that asks the desktop for keys.
std::unique_ptr<WorkerProgram> managed(const standins::SpeechService& service) {
  return std::make_unique<WorkerProgram>(
      std::map<std::string, std::string>{{"SONIOX_MANAGED", "1"}, {"QUORVANE_SONIOX_URL", service.url()}});
}
// Sends blocks first to first + blocks − 1, continuing the tone's time line.
void send_audio(Peer& peer, const std::string& source, int blocks, int first = 0) {
  for (int i = first; i < first + blocks; ++i) peer.send_raw(tone_line(source, i));
}

class WorkerProgramTest : public ::testing::Test {
 protected:
  standins::SpeechService service_;
};

// ---- the connection -------------------------------------------------------------------------------

TEST_F(WorkerProgramTest, RefusesAConnectionWithoutTheLaunchToken) {
  auto program = own_key(service_);
  const std::vector<std::string> wrong_hellos = {
      worker::line_of(json{{"type", "hello"}, {"token", "4242-1800000000000000001"}}),
      worker::line_of(json{{"type", "hello"}}),
      worker::line_of(json{{"type", "hello"}, {"token", std::string(kToken) + " "}}),
      worker::line_of(json{{"type", "Hello"}, {"token", kToken}}),
      worker::line_of(json{{"type", "reset"}, {"generation", 1}, {"language", "vi"}}),
      "hello " + std::string(kToken) + "\n",
  };
  for (const auto& hello : wrong_hellos) {
    int fd = program->dial();
    ASSERT_GE(fd, 0);
    Peer peer(fd, nullptr);
    peer.send_raw(hello);
    EXPECT_TRUE(peer.wait_closed()) << "still connected after " << hello;
    EXPECT_TRUE(peer.all().empty()) << "the worker answered " << hello;
  }
  EXPECT_EQ(count_in(program->log(), "refused a connection"), wrong_hellos.size());
  // The desktop process still gets in with the right token, and is served.
  auto desk = program->connect();
  ASSERT_TRUE(desk);
  desk->send(json{{"type", "reset"}, {"generation", 1}, {"language", "vi"}});
  send_audio(*desk, "system", 4);
  auto line = desk->message("transcript");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["text"], "xin chào");
}

// Every line breaks the protocol in some way: bad JSON, a wrong shape, wrong types, a bad source,
// bad base64, a huge line or invalid UTF-8. The sync afterwards proves the worker read them all.
TEST_F(WorkerProgramTest, JunkFromTheDesktopIsIgnored) {
  auto program = own_key(service_);
  auto desk = program->connect();
  ASSERT_TRUE(desk);
  float one = 0.5f;
  const std::vector<std::string> junk = {
      "\n",
      "{not json\n",
      "[1,2,3]\n",
      "\"reset\"\n",
      "null\n",
      "{}\n",
      R"({"type":7,"generation":9})" "\n",
      R"({"type":"audio","source":"system","pcm":"@@not base64@@"})" "\n",
      R"({"type":"audio","source":"system","pcm":"AAA="})" "\n",  // not a whole sample
      R"({"type":"audio","source":"speakers","pcm":")" + worker::encode_samples(&one, 1) + "\"}\n",
      R"({"type":"audio","source":["system"],"pcm":null,"captured_at":"now"})" "\n",
      R"({"type":"reset","generation":"many","language":42})" "\n",
      R"({"type":"mic_gate","threshold_db":"loud"})" "\n",
      R"({"type":"open_source","source":"speakers"})" "\n",
      R"({"type":"close_source"})" "\n",
      R"({"type":"finish_diarization","id":{"x":1}})" "\n",
      R"({"type":"soniox_key","request_id":"nobody-asked","api_key":"k","grant_id":"g-stray"})" "\n",
      R"({"type":"synthesize","id":5,"text":["a"]})" "\n",
      R"({"type":"speaker_set_name","speaker":null,"name":3})" "\n",
      R"({"type":"no_such_message","payload":{"deep":[1,{"x":null}]}})" "\n",
      std::string(200'000, 'x') + "\n",
      "\xff\xfe{\"type\":\"reset\"}\n",
  };
  for (const auto& line : junk) desk->send_raw(line);
  desk->sync();

  // Still serving: a new session's audio becomes transcript lines of that session.
  desk->send(json{{"type", "reset"}, {"generation", 7}, {"language", "vi"}});
  send_audio(*desk, "system", 4);
  auto line = desk->message("transcript", [](const json& m) { return m["generation"] == 7; });
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["text"], "xin chào");
  // The stray grant was handed back rather than kept.
  EXPECT_TRUE(desk->message("soniox_key_release", [](const json& m) { return m["grant_id"] == "g-stray"; }));
  EXPECT_EQ(desk->count("error"), 0u);
}

// ---- keys granted by the desktop ------------------------------------------------------------------

TEST_F(WorkerProgramTest, ManagedModeTakesOneGrantPerSourceAndReleasesIt) {
  auto program = managed(service_);
  std::mutex m;
  std::map<std::string, std::string> key_of_source;  // what the desktop granted
  auto desk = program->connect([&](const json& request) {
    std::string source = request.value("source", std::string());
    std::string key = "grant-key-" + source;
    service_.accept_key(key);
    std::lock_guard lock(m);
    key_of_source[source] = key;
    return json{{"api_key", key}, {"grant_id", "grant-" + source}, {"seconds", 600}, {"balance_seconds", 3600}};
  });
  ASSERT_TRUE(desk);
  desk->send(json{{"type", "reset"}, {"generation", 2}, {"language", "vi"}});
  // Both sources are interleaved, so both streams must open during the same session.
  for (int i = 0; i < 6; ++i) {
    desk->send_raw(tone_line("system", i));
    desk->send_raw(tone_line("microphone", i));
  }
  ASSERT_TRUE(desk->wait_for([](const std::vector<json>& seen) {
    std::set<std::string> sources;
    for (const auto& m : seen)
      if (type_of(m) == "transcript") sources.insert(m["source"].get<std::string>());
    return sources.size() == 2;
  })) << "no transcript from both sources";

  // Exactly two requests across twelve blocks: each source asks once and then reuses its grant.
  auto requests = desk->of_type("soniox_key_request");
  ASSERT_EQ(requests.size(), 2u) << "one grant per source";
  std::set<std::string> asked;
  for (const auto& r : requests) asked.insert(r["source"].get<std::string>());
  EXPECT_EQ(asked, (std::set<std::string>{"microphone", "system"}));

  // The granted key opened each stream, in the upgrade's Authorization header only.
  auto streams = service_.streams();
  ASSERT_EQ(streams.size(), 2u);
  std::set<std::string> authorizations;
  for (const auto& s : streams) {
    authorizations.insert(s.authorization);
    EXPECT_FALSE(s.start.contains("api_key"));
    EXPECT_EQ(s.start["enable_speaker_diarization"], true) << "meeting transcripts name their speakers";
    EXPECT_TRUE(s.heard_sound);
  }
  EXPECT_EQ(authorizations, (std::set<std::string>{"Bearer grant-key-microphone", "Bearer grant-key-system"}));
  EXPECT_EQ(desk->count("soniox_key_release"), 0u) << "released while still in use";

  desk->send(json{{"type", "close_source"}, {"source", "system"}});
  desk->send(json{{"type", "close_source"}, {"source", "microphone"}});
  ASSERT_TRUE(desk->wait_for([](const std::vector<json>& seen) {
    std::set<std::string> released;
    for (const auto& m : seen)
      if (type_of(m) == "soniox_key_release") released.insert(m["grant_id"].get<std::string>());
    return released == std::set<std::string>{"grant-microphone", "grant-system"};
  })) << "grants not released on close";
  // Both streams to the service must end within 30 s of their grants being released.
  EXPECT_TRUE(service_.wait_for([](auto& s) { return s.size() == 2 && s[0].ended && s[1].ended; }, 30s));
  EXPECT_EQ(desk->count("soniox_key_release"), 2u);
  // A granted key must never appear in the worker's log.
  EXPECT_EQ(program->log().find("grant-key"), std::string::npos) << "a key in the log";
}

// signed_out, insufficient_credit and not_configured will not change by asking again: the source
// stays stopped until the desktop starts it anew, whatever audio still arrives.
TEST(WorkerProgram, RefusedKeyIsNotAskedForAgainOnEveryBlock) {
  struct Case {
    const char* code;
    const char* message_start;
  };
  for (const Case& c : {Case{"insufficient_credit", "Quorvane credit exhausted"}, Case{"signed_out", "Quorvane signed out"},
                        Case{"not_configured", "ASR không lấy được khoá dịch vụ (not_configured)"}}) {
    SCOPED_TRACE(c.code);
    standins::SpeechService service;
    auto program = managed(service);
    bool refuse = true;
    std::mutex m;
    auto desk = program->connect([&](const json&) {
      std::lock_guard lock(m);
      if (refuse) return json{{"error", c.code}};
      service.accept_key("paid-key");
      return json{{"api_key", "paid-key"}, {"grant_id", "paid"}, {"seconds", 600}, {"balance_seconds", 600}};
    });
    ASSERT_TRUE(desk);
    desk->send(json{{"type", "reset"}, {"generation", 1}, {"language", "vi"}});
    constexpr int kBlocks = 30;
    // After each block, the sync and the wait ensure that every key request so far has drawn its
    // error before the next block goes.
    for (int i = 0; i < kBlocks; ++i) {
      // Blocks come as a capture sends them, each after the worker dealt with the one before.
      desk->send_raw(tone_line("system", i));
      desk->sync();
      ASSERT_TRUE(desk->wait_for([&](const std::vector<json>& seen) {
        std::size_t asked = 0, told = 0;
        for (const auto& msg : seen) {
          asked += type_of(msg) == "soniox_key_request";
          told += type_of(msg) == "error";
        }
        return told == asked;
      }));
    }
    EXPECT_EQ(desk->count("soniox_key_request"), 1u);
    auto errors = desk->of_type("error");
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the expected text.
    EXPECT_EQ(errors[0]["message"].get<std::string>().rfind(c.message_start, 0), 0u) << errors[0];
    EXPECT_TRUE(service.streams().empty());

    // The desktop starts the source again (after a sign-in or a purchase): a new key is asked for.
    {
      std::lock_guard lock(m);
      refuse = false;
    }
    // Numbering continues at kBlocks, so the new audio follows on the same time line.
    desk->send(json{{"type", "open_source"}, {"source", "system"}});
    send_audio(*desk, "system", 4, kBlocks);
    ASSERT_TRUE(desk->message("transcript"));
    EXPECT_EQ(desk->count("soniox_key_request"), 2u);
    // The dropped blocks are counted in one log line.
    EXPECT_EQ(count_in(program->log(), "dropped " + std::to_string(kBlocks - 1) + " audio lines of system"), 1u)
        << program->log();
  }
}

// ---- transcript and live translation --------------------------------------------------------------

json spoken(const std::string& text, int start_ms, const std::string& language) {
  return json{{"text", text},     {"start_ms", start_ms}, {"end_ms", start_ms + 300}, {"confidence", 0.9},
              {"is_final", true}, {"speaker", "1"},       {"language", language}};
}
json translated(const std::string& text, const std::string& from, bool final = true) {
  return json{{"text", text}, {"is_final", final}, {"translation_status", "translation"}, {"language", "vi"},
              {"source_language", from}};
}
json end_token() { return json{{"text", "<end>"}, {"is_final", true}}; }
json fin_token() { return json{{"text", "<fin>"}, {"is_final", true}}; }
json tokens(std::vector<json> list) { return json{{"tokens", std::move(list)}}; }

// The script mixes languages and sends translations interleaved and in pieces. Final translations
// must be joined per line: "chào" plus " buổi sáng" gives "chào buổi sáng".
TEST_F(WorkerProgramTest, TranslationGoesToTheLineItTranslates) {
  // Vietnamese needs no translation into Vietnamese; the English and Chinese lines after it get
  // theirs, interleaved, each settling its words over several messages.
  service_.set_script({
      tokens({spoken("xin chào", 100, "vi"), end_token()}),
      tokens({spoken("good", 900, "en"), spoken(" morning", 1200, "en"), end_token()}),
      tokens({spoken("你好", 2000, "zh"), end_token()}),
      tokens({translated("chào", "en", false), translated("bạn", "zh", false)}),
      tokens({translated("chào", "en"), translated(" buổi sáng", "en"), translated("bạn", "zh", false),
              translated(" nhé", "zh", false)}),
      tokens({translated("bạn", "zh"), translated(" nhé", "zh")}),
      // Lines leave in the order the service sent them: once this one is out, all is said.
      tokens({spoken("xong", 4000, "vi"), end_token()}),
  });
  auto program = own_key(service_);
  auto desk = program->connect();
  ASSERT_TRUE(desk);
  desk->send(json{{"type", "reset"}, {"generation", 4}, {"language", "auto"}});
  send_audio(*desk, "system", 9);
  // Lines leave in script order, so once "xong" arrives every translation before it has too.
  ASSERT_TRUE(desk->message("transcript", [](const json& m) { return m["text"] == "xong"; }));
  std::map<std::string, std::string> id_of;  // language -> transcript id
  for (const auto& line : desk->of_type("transcript"))
    if (line["text"] != "xong") id_of[line["language"].get<std::string>()] = line["id"].get<std::string>();
  ASSERT_EQ(id_of.size(), 3u);
  std::map<std::string, std::string> final_of;  // id -> final translation
  for (const auto& t : desk->of_type("live_translation")) {
    EXPECT_NE(t["id"], id_of["vi"]) << "a translation under the Vietnamese line: " << t;
    if (t["final"] == true) final_of[t["id"].get<std::string>()] = t["text"].get<std::string>();
  }
  EXPECT_EQ(final_of[id_of["en"]], "chào buổi sáng");
  EXPECT_EQ(final_of[id_of["zh"]], "bạn nhé");
}

// In both cases the words that arrive after the request must be sent before
// "diarization_finished".
TEST(WorkerProgram, DiarizationFinishesAfterTheLastWords) {
  struct Case {
    const char* name;
    std::vector<json> finalize_answer;
  };
  const std::vector<Case> cases = {
      // An endpoint first, then the rest of what was said, then the service's answer.
      {"answered", {tokens({spoken("còn nữa", 2000, "vi"), end_token()}), tokens({spoken("hết rồi", 3000, "vi"), fin_token()})}},
      // The answer never comes: the time limit ends the wait, still after the words that came.
      {"unanswered", {tokens({spoken("còn nữa", 2000, "vi"), end_token()}), tokens({spoken("hết rồi", 3000, "vi"), end_token()})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins::SpeechService service;
    service.set_finalize_answer(c.finalize_answer);
    auto program = own_key(service);
    auto desk = program->connect();
    ASSERT_TRUE(desk);
    desk->send(json{{"type", "reset"}, {"generation", 1}, {"language", "vi"}});
    send_audio(*desk, "system", 4);
    ASSERT_TRUE(desk->message("transcript"));
    desk->send(json{{"type", "finish_diarization"}, {"id", "d-1"}});
    ASSERT_TRUE(desk->message("diarization_finished"));
    std::vector<std::string> order;
    for (const auto& m : desk->all()) {
      if (type_of(m) == "transcript") order.push_back(m["text"].get<std::string>());
      if (type_of(m) == "diarization_finished") order.push_back("finished " + m["id"].get<std::string>());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"xin chào", "còn nữa", "hết rồi", "finished d-1"}));
  }
}

// ---- read-aloud -----------------------------------------------------------------------------------

struct Spoken {
  std::optional<std::string> end;  // "tts_end", "tts_error" or "tts_skipped"
  std::size_t samples = 0;
  float peak = 0;
  int rate = 0;
};

// Gathers every message with this id. Sample counts are summed across tts_audio lines, the highest
// peak is kept, and the last rate and end type seen win.
Spoken spoken_of(const Peer& peer, const std::string& id) {
  Spoken out;
  for (const auto& m : peer.all()) {
    if (!m.is_object() || m.value("id", json()) != id) continue;
    std::string type = type_of(m);
    if (type == "tts_audio") {
      out.samples += m["samples"].get<std::size_t>();
      out.peak = std::max(out.peak, m["peak"].get<float>());
      out.rate = m["sample_rate"].get<int>();
    } else if (type == "tts_end" || type == "tts_error" || type == "tts_skipped") {
      out.end = type;
    }
  }
  return out;
}

// Returns null unless the synthesizer reaches a state other than "off" or "loading".
std::unique_ptr<Peer> ready_to_speak(WorkerProgram& program) {
  auto desk = program.connect();
  if (!desk) return nullptr;
  desk->send(json{{"type", "reset"}, {"generation", 1}, {"language", "vi"}});
  desk->send(json{{"type", "tts_enable"}, {"voice", "auto"}});
  if (!desk->message("tts_status", [](const json& m) { return m["state"] != "off" && m["state"] != "loading"; })) return nullptr;
  return desk;
}

// Counts end messages of all three kinds for any id. The 300 s limit allows for slow synthesis.
bool all_ended(const Peer& peer, std::size_t n) {
  return peer.wait_for([n](const std::vector<json>& seen) {
    std::size_t ended = 0;
    for (const auto& m : seen) ended += type_of(m) == "tts_end" || type_of(m) == "tts_error" || type_of(m) == "tts_skipped";
    return ended >= n;
  }, 300s);
}

// Every text must end with tts_end and be audible. Example: at 24000 Hz it needs more than 6000
// samples and a peak above 0.05.
TEST_F(WorkerProgramTest, ReadAloudOfOrdinaryTextIsSpeech) {
  const std::vector<std::string> texts = {
      "Xin chào các bạn, hôm nay chúng ta họp về kế hoạch quý ba.",
      "Good morning everyone, the budget is 1,250 dollars.",
      "Anh ấy nói: \"Được rồi!\" — rồi đi ra (lúc 9 giờ 30).",
      "Tuyệt vời 😀 cảm ơn nhé 👍",
      // Decomposed marks, as some keyboards and services write Vietnamese.
      "Vie\u0302\u0323t Nam",
  };
  auto program = own_key(service_);
  auto desk = ready_to_speak(*program);
  ASSERT_TRUE(desk);
  ASSERT_EQ(desk->of_type("tts_status").back()["state"], "ready");
  for (std::size_t i = 0; i < texts.size(); ++i)
    desk->send(json{{"type", "synthesize"}, {"id", "t" + std::to_string(i)}, {"generation", 1}, {"text", texts[i]}, {"speaker", nullptr}});
  ASSERT_TRUE(all_ended(*desk, texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    Spoken s = spoken_of(*desk, "t" + std::to_string(i));
    EXPECT_EQ(s.end, "tts_end");
    EXPECT_GT(s.rate, 8000);
    EXPECT_GT(s.samples, static_cast<std::size_t>(s.rate / 4)) << "less than a quarter second of speech";
    EXPECT_GT(s.peak, 0.05f) << "silence";
  }
  EXPECT_TRUE(desk->message("tts_begin"));
}

// The synthesizer runs apart from the worker: when it dies, that text fails, and the next one is
// spoken by a new synthesizer while the worker goes on transcribing.
TEST_F(WorkerProgramTest, ReadAloudOutlivesItsSynthesizer) {
  auto program = own_key(service_);
  auto desk = ready_to_speak(*program);
  ASSERT_TRUE(desk);
  auto synthesizers = program->children();
  ASSERT_EQ(synthesizers.size(), 1u) << "no synthesizer process of its own";
  ::kill(synthesizers[0], SIGSTOP);  // caught in the middle of a text
  desk->send(json{{"type", "synthesize"}, {"id", "lost"}, {"generation", 1}, {"text", "Xin chào"}, {"speaker", nullptr}});
  desk->sync();
  ::kill(synthesizers[0], SIGKILL);
  ASSERT_TRUE(all_ended(*desk, 1));
  EXPECT_EQ(spoken_of(*desk, "lost").end, "tts_error");

  desk->send(json{{"type", "synthesize"}, {"id", "next"}, {"generation", 1}, {"text", "Cảm ơn các bạn"}, {"speaker", nullptr}});
  ASSERT_TRUE(all_ended(*desk, 2));
  Spoken next = spoken_of(*desk, "next");
  EXPECT_EQ(next.end, "tts_end");
  EXPECT_GT(next.peak, 0.05f);
  send_audio(*desk, "system", 4);
  auto line = desk->message("transcript");
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["text"], "xin chào");
  // The log must report the synthesizer's end with its signal number, 9 for SIGKILL.
  EXPECT_NE(program->log().find("the synthesizer ended (signal 9)"), std::string::npos) << program->log();
}

// The text read aloud comes from other people's speech: whatever it holds, the synthesizer must
// survive it. Run in a build with -DQUORVANE_SANITIZE=address to see reads of freed memory.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// A fixed seed gives the same text on every run. Each character comes from one of 20 equally
// likely buckets: 6 Vietnamese letters, 2 spaces, 2 punctuation, and single buckets for other
// ranges.
std::string random_text(std::uint32_t seed, std::size_t length) {
  static const std::u32string vietnamese =
      U"aăâbcdđeêghiklmnoôơpqrstuưvxyàáảãạằắẳẵặầấẩẫậèéẻẽẹềếểễệìíỉĩịòóỏõọồốổỗộờớởỡợùúủũụừứửữựỳýỷỹỵ"
      U"AĂÂĐÊÔƠƯÀÁẢÃẠẰẮẲẴẶẦẤẨẪẬÈÉẺẼẸỀẾỂỄỆÌÍỈĨỊÒÓỎÕỌỒỐỔỖỘỜỚỞỠỢÙÚỦŨỤỪỨỬỮỰỲÝỶỸỴ";
  static const std::u32string punctuation = U".,;:!?…-–—'\"“”‘’()[]{}<>/\\*&%$#@^_|~+=";
  std::mt19937 random(seed);
  // A new distribution for each pick. Both bounds are inclusive.
  auto pick = [&](char32_t lo, char32_t hi) { return std::uniform_int_distribution<std::uint32_t>(lo, hi)(random); };
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    char32_t c;
    switch (pick(0, 19)) {
      case 0: case 1: case 2: case 3: case 4: case 5: c = vietnamese[pick(0, vietnamese.size() - 1)]; break;
      case 6: case 7: c = U' '; break;
      case 8: c = pick(U'a', U'z'); break;
      case 9: case 10: c = punctuation[pick(0, punctuation.size() - 1)]; break;
      case 11: c = pick(U'0', U'9'); break;
      case 12: c = pick(0x1F300, 0x1FAFF); break;                       // emoji
      case 13: c = pick(0xD7B0, 0xD7FF); break;                         // Hangul Jamo Extended-B and its gaps
      case 14: c = pick(0xA700, 0xD7AF); break;                         // Latin Extended-D to Hangul syllables
      case 15: c = pick(0x0300, 0x036F); break;                         // combining marks, also where no letter is
      // One of eight fixed code points, chosen evenly.
      case 16: c = std::array<char32_t, 8>{0xFDD0, 0xFFFE, 0xFFFF, 0xE000, 0xF8FF, 0x200D, 0xFEFF, 0x1FFFE}[pick(0, 7)]; break;
      case 17: c = pick(0x0080, 0x2FFF); break;                         // other scripts and symbols
      case 18: c = pick(0x3000, 0x9FFF); break;                         // CJK
      default: c = pick(0x10000, 0x10FFFF); break;                      // the rest, mostly unassigned
    }
    text += utf8(c);
  }
  return text;
}

// Two fixed texts plus eight 3000-character random texts. All must end with tts_end. Once the
// connection is closed, the worker must exit with status 0 within 60 s and log no AddressSanitizer
// report.
TEST_F(WorkerProgramTest, ReadAloudSurvivesAnyText) {
  std::vector<std::pair<std::string, std::string>> texts = {
      {"known-1", "]." + utf8(0xD7FF)},
      {"known-2", "!" + utf8(0x1F600) + utf8(0xD7FF)},
  };
  for (std::uint32_t seed = 1; seed <= 8; ++seed) texts.push_back({"random-" + std::to_string(seed), random_text(seed, 3000)});
  auto program = own_key(service_);
  auto desk = ready_to_speak(*program);
  ASSERT_TRUE(desk);
  for (const auto& [id, text] : texts)
    desk->send(json{{"type", "synthesize"}, {"id", id}, {"generation", 1}, {"text", text}, {"speaker", nullptr}});
  EXPECT_TRUE(all_ended(*desk, texts.size())) << program->log();
  for (const auto& [id, text] : texts) {
    SCOPED_TRACE(id);
    Spoken s = spoken_of(*desk, id);
    EXPECT_EQ(s.end, "tts_end");
    if (id.starts_with("random")) {
      EXPECT_GT(s.peak, 0.05f) << "the readable part was not spoken";
    }
  }
  desk.reset();
  ASSERT_TRUE(program->exited(60s));
  std::string log = program->log();
  EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
  ASSERT_TRUE(program->status());
  EXPECT_TRUE(WIFEXITED(*program->status()) && WEXITSTATUS(*program->status()) == 0) << log;
}

}  // namespace
}  // namespace quorvane::speech_worker
