#include "src/speech/worker.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>

#include "src/capture/native_state.hpp"
#include "tests/standins/speech_service.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/worker_fixture.hpp"

namespace quorvane::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Emitted;
using testing_support::Recorder;
using testing_support::Sandbox;

// A scripted worker: what it does is chosen by FAKE_MODE in its environment.
constexpr const char* kFakeWorker = R"(#!/usr/bin/env python3
import json, os, socket, sys, time
mode = os.environ.get("FAKE_MODE", "")
if mode == "early-exit":
    print("loading models"); print("giving up"); sys.exit(3)
if mode == "text-port":
    print(json.dumps({"type": "ready", "port": "8000"})); sys.exit(0)
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(1)
print("not json at all")
print(json.dumps({"port": server.getsockname()[1], "type": "ready"}), flush=True)
conn, _ = server.accept()
f = conn.makefile("rwb", buffering=0)
hello = json.loads(f.readline())
def send(value): f.write((json.dumps(value) + "\n").encode())
send({"type": "hello_seen", "token_ok": hello.get("token") == os.environ.get("ASR_TOKEN") and hello.get("type") == "hello",
      "managed": os.environ.get("SONIOX_MANAGED"), "has_key": "SONIOX_API_KEY" in os.environ})
f.write(b"{not json\n")
send({"type": "Soniox_Key_Request", "request_id": "x"})
send({"type": "soniox_key_request", "request_id": "r1", "source": "system"})
send({"type": "connected", "tts_available": False, "voice_id_available": False})
send({"type": "mystery", "n": 1})
for raw in f:
    line = raw.decode()
    send({"type": "echo", "line": line})
    if mode == "ticking":
        for i in range(50):
            send({"type": "tick", "i": i}); time.sleep(0.02)
)";

class WorkerTest : public ::testing::Test {
 protected:
  // An empty FAKE_MODE sends the script down its default path: connect, relay, then echo every
  // line it reads.
  void SetUp() override { ::setenv("FAKE_MODE", "", 1); }
  // Also ends any worker a failed assertion left running; the result is ignored because there may
  // be nothing to stop.
  void TearDown() override { (void)stop_worker(state_); }

  Result<void> start() { return start_worker(state_, testing_support::host_for(recorder_)); }
  std::size_t statuses(const char* text) const { return recorder_->count("worker-status", text); }
  // Every thread of a launch holds the worker log open and closes it last: once no descriptor is
  // left on it, nothing of the launch can speak any more.
  bool launch_threads_done() const {
    // Polls until the number of descriptors open on the sandbox's worker log drops to zero.
    return test::eventually([&] { return test::descriptors_open_on(sandbox_.data() / "logs/worker.log") == 0; });
  }

  Sandbox sandbox_;
  NativeState state_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// ---- launch choice and environment --------------------------------------------------------------

TEST_F(WorkerTest, ProgramChoiceTable) {
  // The table runs in priority order: a project .venv python wins, then the packaged worker run
  // with no arguments, then an override path, which must exist; with none of these the answer is
  // kNoProgram.
  fs::path root = sandbox_.project();
  fs::path python = sandbox_.root() / "python3";
  // An empty file is enough for the override path to count as present.
  std::ofstream(python) << "";
  struct Case {
    bool venv, packaged;
    std::optional<fs::path> override_path;
    std::optional<Program> expected;
  };
  std::vector<Case> cases = {
      {true, true, std::nullopt, Program{root / ".venv/bin/python", {"-u", "asr/server.py"}}},
      {false, true, python, Program{root / kPackagedWorker, {}}},
      {false, false, python, Program{python, {"-u", "asr/server.py"}}},
      {false, false, sandbox_.root() / "missing-python", std::nullopt},
      {false, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case starts from a project with neither a .venv nor a packaged worker, so one case
    // cannot leak into the next.
    fs::remove_all(root / ".venv");
    fs::remove_all(root / "worker-dist");
    if (c.venv) {
      fs::create_directories(root / ".venv/bin");
      std::ofstream(root / ".venv/bin/python") << "";
    }
    if (c.packaged) sandbox_.install_script("#!/bin/sh\n");
    auto chosen = choose_program(root, c.override_path ? c.override_path->c_str() : nullptr);
    if (c.expected) {
      ASSERT_TRUE(chosen.ok()) << chosen.error();
      EXPECT_EQ(*chosen, *c.expected);
    } else {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error(), kNoProgram);
    }
  }
}

TEST_F(WorkerTest, StartFailsWithoutAnyProgram) {
  ::setenv("QUORVANE_PYTHON", (sandbox_.root() / "nothing-here").c_str(), 1);
  // QUORVANE_PYTHON names a missing file and the fresh sandbox offers no other program, so start
  // fails with kNoProgram.
  auto started = start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), kNoProgram);
  ::unsetenv("QUORVANE_PYTHON");
}

// Splits each entry at its first '=', so values may contain '='; an entry without one maps to
// itself as both key and value, and a repeated name keeps its last value.
std::map<std::string, std::string> as_map(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& e : env) out[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  return out;
}

TEST_F(WorkerTest, EnvironmentTable) {
  // The token and model cache are fixed; only the inherited environment changes between cases.
  Launch launch{"feedface", "/data/cache/huggingface", std::nullopt};
  struct Case {
    std::vector<std::string> base;
    std::optional<std::string> soniox, groq, managed;
  };
  // A blank SONIOX_API_KEY (spaces, tabs, empty) is dropped and SONIOX_MANAGED set to 1, while a
  // non-blank one is kept verbatim, spaces included, and clears an inherited SONIOX_MANAGED;
  // GROQ_API_KEY stays only when non-blank and valid UTF-8, and a lone no-break space counts as
  // blank.
  std::vector<Case> cases = {
      {{"PATH=/bin", "SONIOX_API_KEY=   \t"}, std::nullopt, std::nullopt, "1"},
      {{"SONIOX_API_KEY= key ", "SONIOX_MANAGED=1"}, " key ", std::nullopt, std::nullopt},
      {{"SONIOX_API_KEY=", "GROQ_API_KEY=g"}, std::nullopt, "g", "1"},
      {{"GROQ_API_KEY=\xff\xfe", "SONIOX_API_KEY=k"}, "k", std::nullopt, std::nullopt},
      {{"GROQ_API_KEY=\xc2\xa0"}, std::nullopt, std::nullopt, "1"},  // a no-break space only
  };
  for (const auto& c : cases) {
    auto env = as_map(worker_environment(c.base, launch));
    auto get = [&](const char* name) -> std::optional<std::string> {
      auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional(found->second);
    };
    EXPECT_EQ(get("SONIOX_API_KEY"), c.soniox);
    EXPECT_EQ(get("GROQ_API_KEY"), c.groq);
    EXPECT_EQ(get("SONIOX_MANAGED"), c.managed);
    // Whatever the base, the token, UTF-8 mode and model cache come from the launch.
    EXPECT_EQ(get("ASR_TOKEN"), "feedface");
    EXPECT_EQ(get("PYTHONUTF8"), "1");
    EXPECT_EQ(get("HF_HOME"), "/data/cache/huggingface");
  }
  EXPECT_EQ(as_map(worker_environment({"PATH=/bin"}, launch))["PATH"], "/bin");
}

TEST_F(WorkerTest, ModelCacheFollowsTheVenv) {
  // Without a .venv the cache lives under the data directory; once the project has a .venv it
  // moves into the project.
  EXPECT_EQ(model_cache(sandbox_.project(), sandbox_.data()), sandbox_.data() / "cache/huggingface");
  fs::create_directories(sandbox_.project() / ".venv");
  EXPECT_EQ(model_cache(sandbox_.project(), sandbox_.data()), sandbox_.project() / ".cache/huggingface");
}

TEST_F(WorkerTest, TokensAre128RandomBits) {
  std::string a = make_token(), b = make_token();
  // 32 lowercase hex digits encode 16 bytes, 128 bits, and two calls must differ.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST_F(WorkerTest, ReadyLineTable) {
  struct Case {
    std::string line;
    std::optional<unsigned short> port;
  };
  // Only an object whose type is exactly "ready" and whose port is a non-negative whole number is
  // taken, in any key order; a text, negative or fractional port, a capitalised type or plain text
  // yields nothing, and 65537 comes back as 1, its value modulo 65536.
  std::vector<Case> cases = {
      {R"({"type":"ready","port":"8000"})", std::nullopt},
      {R"({"port":8000,"type":"ready"})", 8000},
      {R"({"type":"ready","port":-1})", std::nullopt},
      {R"({"type":"ready","port":8000.5})", std::nullopt},
      {R"({"type":"Ready","port":8000})", std::nullopt},
      {R"({"type":"ready","port":65537})", 1},
      {"ready 8000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ready_port(c.line), c.port) << c.line;
}

// ---- the readers ---------------------------------------------------------------------------------

TEST_F(WorkerTest, WorkerThatExitsBeforeReadyIsReportedOnce) {
  sandbox_.install_script(kFakeWorker);
  ::setenv("FAKE_MODE", "early-exit", 1);
  // In early-exit mode the script prints two lines and exits with status 3 without ever sending a
  // ready line.
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(recorder_->wait_for([&](auto& seen) { return Recorder::count_in(seen, "worker-status", kFailedToStart) >= 1; }));
  ASSERT_TRUE(launch_threads_done());  // nothing more may follow
  EXPECT_EQ(statuses(kFailedToStart), 1u);
  auto all = recorder_->all();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().payload, kLoading);
  std::string log = sandbox_.log();
  // The log must hold the start marker, then the worker's output in order, then the exit marker; a
  // missing line gives npos, which fails the ordering checks.
  EXPECT_NE(log.find("[WORKER START] "), std::string::npos);
  auto first = log.find("loading models\n"), second = log.find("giving up\n");
  auto exited = log.find("[WORKER EXITED] before it was ready\n");
  ASSERT_NE(exited, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, exited);
}

TEST_F(WorkerTest, ReadyLineWithATextPortIsNotReady) {
  sandbox_.install_script(kFakeWorker);
  ::setenv("FAKE_MODE", "text-port", 1);
  // A port given as text fails the ready check, so the exit counts as a failure to start and the
  // raw line stays in the log.
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(recorder_->wait_for([&](auto& seen) { return Recorder::count_in(seen, "worker-status", kFailedToStart) == 1; }));
  EXPECT_NE(sandbox_.log().find(R"({"type": "ready", "port": "8000"})"), std::string::npos);
}

TEST_F(WorkerTest, ConnectionRelaysAllButTheBrokersMessages) {
  sandbox_.install_script(kFakeWorker);
  // Before any launch there is no link, so a send fails with kNotReady.
  auto before = send_worker(state_, json{{"type", "reset"}});
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), kNotReady);
  ASSERT_TRUE(start().ok());
  auto hello = recorder_->message("hello_seen");
  ASSERT_TRUE(hello);
  // The script compares the hello's token with its own ASR_TOKEN; managed and has_key show that no
  // SONIOX_API_KEY reached it.
  EXPECT_EQ((*hello)["token_ok"], true);
  EXPECT_EQ((*hello)["managed"], "1");
  EXPECT_EQ((*hello)["has_key"], false);
  // The malformed line the script wrote earlier did not end the relay, since later messages still
  // arrive.
  ASSERT_TRUE(recorder_->message("mystery"));
  ASSERT_TRUE(recorder_->message("connected"));
  EXPECT_TRUE(recorder_->message("Soniox_Key_Request"));  // not the broker's: letter case differs
  // The fake sent it before "connected" and "mystery", on the same connection: had it been passed
  // on, it would be here already.
  EXPECT_FALSE(recorder_->message("soniox_key_request", 0ms));
  {
    auto kept = state_.connected_message->lock();
    ASSERT_TRUE(kept.ok());
    EXPECT_TRUE((*kept)->has_value());
  }
  // The broker answered the request on the connection (signed out here: no backend settings).
  auto answer = recorder_->wait_for([](const std::vector<Emitted>& seen) {
    for (const auto& e : seen)
      if (e.payload.is_object() && e.payload.value("type", json()) == "echo" &&
          e.payload["line"].get<std::string>().find("soniox_key") != std::string::npos)
        return true;
    return false;
  });
  EXPECT_TRUE(answer);

  // The expected echo shows the message arrives as compact JSON with keys in sorted order, ending
  // in a newline.
  ASSERT_TRUE(send_worker(state_, json{{"type", "reset"}, {"language", "vi"}, {"generation", 7}}).ok());
  auto echoed = recorder_->wait_for([](const std::vector<Emitted>& seen) {
    for (const auto& e : seen)
      if (e.payload.is_object() && e.payload.value("type", json()) == "echo" &&
          e.payload["line"] == "{\"generation\":7,\"language\":\"vi\",\"type\":\"reset\"}\n")
        return true;
    return false;
  });
  EXPECT_TRUE(echoed);

  // Starting again while it runs only repeats the kept "connected".
  auto generation = state_.worker_generation->load();
  auto statuses_before = recorder_->all().size();
  ASSERT_TRUE(start().ok());
  // The generation counter does not move, so no new launch began.
  EXPECT_EQ(state_.worker_generation->load(), generation);
  auto after = recorder_->all();
  ASSERT_EQ(after.size(), statuses_before + 1);
  EXPECT_EQ(after.back().event, "worker-message");
  EXPECT_EQ(after.back().payload.value("type", ""), "connected");
}

TEST_F(WorkerTest, StopSilencesTheOldLaunch) {
  sandbox_.install_script(kFakeWorker);
  ::setenv("FAKE_MODE", "ticking", 1);
  // In ticking mode the script answers each line with 50 ticks 20 ms apart, so the stop below
  // lands mid-stream.
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(recorder_->message("connected"));
  ASSERT_TRUE(send_worker(state_, json{{"type", "go"}}).ok());
  ASSERT_TRUE(recorder_->message("tick"));
  ASSERT_TRUE(stop_worker(state_).ok());
  // Events counted at the stop; once every launch thread has let go of the log, none may have been
  // added.
  std::size_t seen = recorder_->all().size();
  ASSERT_TRUE(launch_threads_done());
  auto later = recorder_->all();
  EXPECT_EQ(later.size(), seen) << "the old launch still spoke";
  // A requested stop is not reported as a closed connection.
  EXPECT_EQ(statuses(kConnectionClosed), 0u);
  {
    auto slot = state_.worker.lock();
    ASSERT_TRUE(slot.ok());
    EXPECT_FALSE((*slot)->has_value());
  }
  auto not_ready = send_worker(state_, json{{"type", "x"}});
  EXPECT_EQ(not_ready.error(), kNotReady);

  ASSERT_TRUE(start().ok());
  EXPECT_TRUE(recorder_->wait_for([&](const std::vector<Emitted>& all) {
    std::size_t connected = 0;
    for (const auto& e : all) connected += e.payload.is_object() && e.payload.value("type", json()) == "connected";
    return connected == 2;
  }));
}

TEST_F(WorkerTest, ClosedConnectionIsReportedAndCleared) {
  sandbox_.install_script(kFakeWorker);
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(recorder_->message("connected"));
  pid_t pid;
  {
    auto slot = state_.worker.lock();
    // The lock is held only to read the pid; the kill comes after it is released.
    pid = (**slot)->pid;
  }
  ::kill(pid, SIGKILL);
  // Killing the worker is reported once as a closed connection, and both the link and the kept
  // connected message are cleared.
  ASSERT_TRUE(recorder_->wait_for([&](auto& seen) { return Recorder::count_in(seen, "worker-status", kConnectionClosed) == 1; }));
  EXPECT_EQ(send_worker(state_, json{{"type", "x"}}).error(), kNotReady);
  auto kept = state_.connected_message->lock();
  EXPECT_FALSE((*kept)->has_value());
}

TEST_F(WorkerTest, StopWithNothingLaunchedSucceeds) { EXPECT_TRUE(stop_worker(state_).ok()); }

// ---- the worker program against the speech-service stand-in ---------------------------------------

std::string tone_line(const std::string& source, double t, std::size_t n = 1600) {
  // 1600 samples are a tenth of a second at 16 kHz of a 440 Hz tone at 0.3; offsetting by t keeps
  // the phase continuous across blocks, and each block is stamped 1.8e9 + t seconds.
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = 0.3f * std::sin(2 * M_PI * 440 * (t + i / 16000.0));
  return audio_line(source, samples.data(), samples.size(), 1'800'000'000.0 + t);
}

class RealWorkerTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    sandbox_.install_real_worker();
    service_.accept_key("standin-key");
    ::setenv("SONIOX_API_KEY", "standin-key", 1);
    ::setenv("QUORVANE_SONIOX_URL", service_.url().c_str(), 1);
  }
  void TearDown() override {
    WorkerTest::TearDown();
    ::unsetenv("SONIOX_API_KEY");
    ::unsetenv("QUORVANE_SONIOX_URL");
  }
  void send_audio(const std::string& source, int blocks) {
    // Writes straight to the link without send_worker, with block i stamped i tenths of a second
    // after the first.
    for (int i = 0; i < blocks; ++i) ASSERT_TRUE(write_line(*state_.worker_link, tone_line(source, i * 0.1)).ok());
  }
  standins::SpeechService service_;
};

TEST_F(RealWorkerTest, AudioInTranscriptsOut) {
  ASSERT_TRUE(start().ok());
  auto connected = recorder_->message("connected");
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["voice_id_available"], false);
  ASSERT_TRUE(send_worker(state_, json{{"type", "reset"}, {"generation", 3}, {"language", "auto"}}).ok());
  auto mode = recorder_->message("translation_mode");
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (json{{"type", "translation_mode"}, {"generation", 3}, {"live", true}}));
  // Five blocks of 1600 two-byte samples make 5 * 1600 * 2 = 16000 audio bytes at the service.
  send_audio("system", 5);

  auto interim = recorder_->message("transcript_interim");
  ASSERT_TRUE(interim);
  EXPECT_EQ((*interim)["text"], "xin");
  EXPECT_EQ((*interim)["generation"], 3);
  auto transcript = recorder_->message("transcript");
  ASSERT_TRUE(transcript);
  EXPECT_EQ((*transcript)["text"], "xin chào");
  EXPECT_EQ((*transcript)["id"], (*interim)["id"]);
  EXPECT_EQ((*transcript)["source"], "system");
  EXPECT_EQ((*transcript)["speaker"], "Người nói 1");
  EXPECT_EQ((*transcript)["language"], "vi");
  EXPECT_NEAR((*transcript)["started_at"].get<double>(), 1'800'000'000.12, 1e-3);
  EXPECT_NEAR((*transcript)["ended_at"].get<double>(), 1'800'000'000.64, 1e-3);
  ASSERT_TRUE(recorder_->wait_for([](const std::vector<Emitted>& all) {
    for (const auto& e : all)
      if (e.payload.is_object() && e.payload.value("type", json()) == "live_translation" && e.payload["final"] == true)
        return e.payload["text"] == "hello";
    return false;
  }));

  // The last block may still be on its way to the service when the translation comes back.
  EXPECT_TRUE(test::eventually([&] {
    auto now = service_.streams();
    return now.size() == 1 && now[0].audio_bytes == 5u * 1600 * 2;
  }));
  auto streams = service_.streams();
  ASSERT_EQ(streams.size(), 1u);
  // The key travels only in the Authorization header, never inside the start message.
  EXPECT_EQ(streams[0].authorization, "Bearer standin-key");
  EXPECT_EQ(streams[0].start["enable_speaker_diarization"], true);
  EXPECT_EQ(streams[0].start["translation"]["target_language"], "vi");
  EXPECT_FALSE(streams[0].start.contains("api_key"));
  EXPECT_TRUE(streams[0].heard_sound);
  EXPECT_EQ(streams[0].audio_bytes, 5u * 1600 * 2);

  // finish_diarization is answered with the same id once the service stream has been finalized.
  ASSERT_TRUE(send_worker(state_, json{{"type", "finish_diarization"}, {"id", "d-1"}}).ok());
  auto finished = recorder_->message("diarization_finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["id"], "d-1");
  EXPECT_TRUE(service_.streams()[0].finalized);

  ASSERT_TRUE(send_worker(state_, json{{"type", "close_source"}, {"source", "system"}}).ok());
  // Closing the source ends the service stream; neither transcript text nor the key may appear in
  // the log.
  EXPECT_TRUE(service_.wait_for([](auto& s) { return s.size() == 1 && s[0].ended; }, test::kDeadline));
  EXPECT_EQ(sandbox_.log().find("xin"), std::string::npos) << "spoken words in the log";
  EXPECT_EQ(sandbox_.log().find("standin-key"), std::string::npos) << "a key in the log";
}

TEST_F(RealWorkerTest, SynthesisAnswersWithRealSamples) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(recorder_->message("connected"));
  ASSERT_TRUE(send_worker(state_, json{{"type", "reset"}, {"generation", 1}, {"language", "vi"}}).ok());
  ASSERT_TRUE(send_worker(state_, json{{"type", "tts_enable"}, {"voice", "auto"}}).ok());
  ASSERT_TRUE(recorder_->wait_for([](const std::vector<Emitted>& all) {
    for (const auto& e : all)
      if (e.payload.is_object() && e.payload.value("type", json()) == "tts_status" && e.payload["state"] == "ready") return true;
    return false;
  }));
  ASSERT_TRUE(send_worker(state_, json{{"type", "synthesize"}, {"id", "s1"}, {"generation", 1}, {"text", "Xin chào các bạn"},
                                       {"speaker", nullptr}}).ok());
  auto end = recorder_->message("tts_end");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["id"], "s1");
  std::size_t samples = 0;
  float peak = 0;
  int rate = 0;
  // Sums the samples of every tts_audio chunk and tracks the loudest one; the rate kept is the
  // last chunk's.
  for (const auto& e : recorder_->all()) {
    if (!e.payload.is_object() || e.payload.value("type", json()) != "tts_audio") continue;
    auto pcm = decode_samples(e.payload["pcm"].get<std::string>());
    ASSERT_TRUE(pcm);
    samples += pcm->size();
    for (float x : *pcm) peak = std::max(peak, std::fabs(x));
    rate = e.payload["sample_rate"].get<int>();
  }
  EXPECT_GT(rate, 8000);
  // More than rate / 4 samples means over a quarter second of speech, and a peak above 0.05 rules
  // out silence.
  EXPECT_GT(samples, static_cast<std::size_t>(rate / 4)) << "less than a quarter second of speech";
  EXPECT_GT(peak, 0.05f);
  EXPECT_TRUE(recorder_->message("tts_begin"));

  ASSERT_TRUE(send_worker(state_, json{{"type", "voice_embed"}, {"id", "v1"}, {"pcm16", ""}}).ok());
  auto embedding = recorder_->message("voice_embedding");
  ASSERT_TRUE(embedding);
  EXPECT_EQ((*embedding)["error"], "model_missing");
}

TEST_F(RealWorkerTest, ServiceErrorBringsAReconnect) {
  service_.set_script({json{{"error_code", 503}, {"error_message", "busy"}}});
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(recorder_->message("connected"));
  ASSERT_TRUE(send_worker(state_, json{{"type", "reset"}, {"generation", 1}, {"language", "en"}}).ok());
  send_audio("microphone", 2);
  auto warning = recorder_->message("warning");
  ASSERT_TRUE(warning);
  // The worker warns the page, and a second stream at the service shows that it connected again.
  EXPECT_EQ((*warning)["message"].get<std::string>().rfind("ASR reconnecting", 0), 0u);
  EXPECT_TRUE(service_.wait_for([](auto& s) { return s.size() >= 2; }, test::kDeadline));
}

TEST_F(RealWorkerTest, PlainWebsocketOnlyToThisMachine) {
  ::setenv("QUORVANE_SONIOX_URL", "ws://192.0.2.1/transcribe-websocket", 1);
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(recorder_->message("connected"));
  ASSERT_TRUE(send_worker(state_, json{{"type", "reset"}, {"generation", 1}, {"language", "vi"}}).ok());
  send_audio("system", 1);
  auto error = recorder_->message("error");
  ASSERT_TRUE(error);
  EXPECT_NE((*error)["message"].get<std::string>().find("ws://"), std::string::npos);
  EXPECT_TRUE(service_.streams().empty());
}

}  // namespace
}  // namespace quorvane::worker
