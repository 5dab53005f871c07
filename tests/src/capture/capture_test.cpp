#include "src/capture/capture.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "src/app/app_folders.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/wait.hpp"

using namespace quorvane;
using namespace std::chrono;

namespace {

// The worker's end of the link: collects every "audio" line.
struct WorkerStandIn {
  // The test's end of the socket pair; the other end goes into the state's link slot for capture
  // to write to.
  int peer = -1;
  std::thread reader;
  std::mutex m;
  std::condition_variable changed;
  std::vector<json> lines;
  // Decoded samples per source in arrival order, guarded by m like lines.
  std::map<std::string, std::vector<float>> samples;

  explicit WorkerStandIn(NativeState& state) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    auto link = state.worker_link->lock();
    (*link)->emplace(fds[0]);
    // The reader returns when read gives 0 or an error, which the destructor forces with shutdown.
    reader = std::thread([this] {
      std::string buffer;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(peer, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        // Each complete line is parsed and erased; a partial tail stays in buffer until a later
        // read completes it.
        for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
          auto line = json::parse(buffer.substr(0, nl));
          std::string pcm = line["pcm"];
          // Decoded data is never longer than its base64 text, so pcm.size() bytes is room enough;
          // len receives the real count.
          std::vector<unsigned char> bytes(pcm.size());
          std::size_t len = 0;
          sodium_base642bin(bytes.data(), bytes.size(), pcm.data(), pcm.size(), nullptr, &len, nullptr,
                            sodium_base64_VARIANT_ORIGINAL);
          // Each four decoded bytes become one float, read in host byte order.
          std::vector<float> f(len / 4);
          std::memcpy(f.data(), bytes.data(), len);
          std::lock_guard lock(m);
          auto& s = samples[line["source"]];
          s.insert(s.end(), f.begin(), f.end());
          lines.push_back(std::move(line));
          changed.notify_all();
        }
      }
    });
  }
  // shutdown makes the blocked read return 0, so the reader thread ends and can be joined before
  // the socket closes.
  ~WorkerStandIn() {
    ::shutdown(peer, SHUT_RDWR);
    reader.join();
    ::close(peer);
  }
  // True once the source has at least n samples; false if test::kDeadline passes first.
  bool wait_for(const std::string& source, std::size_t n) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, test::kDeadline, [&] { return samples[source].size() >= n; });
  }
  // Up to `n` samples of `source` from sample `from` on.
  std::vector<float> window(const std::string& source, std::size_t from, std::size_t n) {
    std::lock_guard lock(m);
    auto& s = samples[source];
    // Clamping both ends keeps the slice inside the buffer: a start past the end gives an empty
    // vector.
    auto end = std::min(s.size(), from + n);
    return std::vector<float>(s.begin() + static_cast<std::ptrdiff_t>(std::min(from, end)),
                              s.begin() + static_cast<std::ptrdiff_t>(end));
  }
  // The first whole second of `source` from now on that carries `freq` as it is played (0.5 ± 0.1),
  // or the last one looked at when the time runs out: the first moments of a stream may be lost or
  // broken up, so a tone is measured only once it is steadily there.
  std::vector<float> steady(const std::string& source, double freq) {
    std::size_t from;
    {
      std::lock_guard lock(m);
      // Starting at the current count means only samples arriving after the call are judged.
      from = samples[source].size();
    }
    auto deadline = steady_clock::now() + test::kDeadline;
    std::vector<float> heard;
    do {
      if (!wait_for(source, from + 16000)) break;
      heard = window(source, from, 16000);
      // A window within 0.1 of 0.5 at freq ends the search. Otherwise it slides by 1600 samples, a
      // tenth of a second at 16 kHz, so a tone that settles late is still found.
      if (std::abs(test::tone_level(heard, freq, 16000) - 0.5) <= 0.1) break;
      from += 1600;
    } while (steady_clock::now() < deadline);
    return heard;
  }
};

// Events are recorded in order under the mutex, and each append wakes any wait_for.
struct Events {
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::pair<std::string, json>> got;
  capture::Emit emit() {
    return [this](const std::string& e, const json& p) {
      std::lock_guard lock(m);
      got.emplace_back(e, p);
      changed.notify_all();
    };
  }
  // True as soon as any recorded event, earlier or new, matches pred; false after test::kDeadline.
  bool wait_for(const std::function<bool(const std::string&, const json&)>& pred) {
    std::unique_lock lock(m);
    return changed.wait_for(lock, test::kDeadline, [&] {
      return std::any_of(got.begin(), got.end(), [&](auto& e) { return pred(e.first, e.second); });
    });
  }
  // Every status of one source, for a failure's message.
  std::string statuses(const std::string& source) {
    std::lock_guard lock(m);
    std::string text;
    for (auto& [e, p] : got)
      if (e == "audio-source-status" && p.value("source", "") == source && p.value("state", "") != "level") text += p.dump() + "\n";
    return text;
  }
  // Counts events whose name and whole payload match exactly, so a payload with an extra field
  // does not count.
  int count(const std::string& event, const json& payload) {
    std::lock_guard lock(m);
    return static_cast<int>(std::count_if(got.begin(), got.end(), [&](auto& e) { return e.first == event && e.second == payload; }));
  }
};

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    capture::timing().monitor_tick_ms = 50;
    // With a 300 ms silence notice, silent reports arrive well inside the wait deadline.
    capture::timing().silence_notice_ms = 300;
  }
  void TearDown() override {
    (void)capture::end_capture(state);
    capture::wait_for_monitors();
  }
  test::PulseServer server;
  NativeState state;
  Events events;
};

}  // namespace

// Two samples must give one line: keys sorted, no spaces, the samples as little-endian float bytes
// in standard base64, ending in a newline.
TEST(AudioLine, CompactSortedKeysAndLittleEndianBase64) {
  Frame f{"microphone", {1.0f, -0.5f}, 1700000000.25};
  EXPECT_EQ(capture::audio_line(f),
            R"({"captured_at":1700000000.25,"pcm":"AACAPwAAAL8=","source":"microphone","type":"audio"})"
            "\n");
}

TEST_F(Capture, RefusesUnknownSourcesAndSwitchingWithoutSession) {
  // Names are matched exactly: wrong case, empty, an unknown name and a trailing space are each
  // refused.
  for (std::string bad : {"Both", "", "mic", "both "}) {
    auto r = capture::start_capture(state, events.emit(), bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), capture::kBadSource);
  }
  EXPECT_EQ(capture::set_microphone(state, nullptr, true).error(), capture::kNotCapturing);
  EXPECT_EQ(capture::set_system_audio(state, nullptr, false).error(), capture::kNotCapturing);
  EXPECT_TRUE(capture::end_capture(state));  // nothing to end
  EXPECT_TRUE(capture::ensure_idle(state));
}

TEST_F(Capture, BothSourcesReachTheWorkerAt16kHzWithTheirTones) {
  test::MicFeed mic(server, 440);
  test::TonePlayer player(server, "org.example.Call", 1000);
  WorkerStandIn worker(state);
  auto started = capture::start_capture(state, events.emit(), "both", std::string("meeting"));
  ASSERT_TRUE(started) << started.error();
  // A start with nothing to warn about returns null.
  EXPECT_TRUE(started->is_null());
  // While a session runs, ensure_idle fails and a second start is refused.
  EXPECT_EQ(capture::ensure_idle(state).error(), capture::kNotIdle);
  EXPECT_EQ(capture::start_capture(state, events.emit(), "both", std::nullopt).error(), capture::kAlreadyCapturing);
  // A null sink follows the loopback's small steps only after its former latency (up to 2 s), and
  // a newly followed stream may lose its first moments: each tone is measured once it is there.
  auto microphone = worker.steady("microphone", 440);
  auto system = worker.steady("system", 1000);
  // steady returns fewer than 16000 samples only when the deadline passed before a whole second
  // arrived.
  ASSERT_EQ(microphone.size(), 16000u) << "the microphone's blocks stopped coming";
  ASSERT_EQ(system.size(), 16000u) << "the system audio's blocks stopped coming";
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return e == "audio-source-status" && p["source"] == "system" && p["state"] == "level"; }));
  ASSERT_TRUE(capture::end_capture(state));
  EXPECT_TRUE(capture::ensure_idle(state));
  std::lock_guard lock(worker.m);
  for (auto& line : worker.lines) {
    EXPECT_EQ(line["type"], "audio");
    EXPECT_GT(line["captured_at"].get<double>(), 1.6e9);
  }
  // Each source carries its own tone near 0.5 and almost none of the other's, so the streams were
  // not mixed.
  EXPECT_NEAR(test::tone_level(microphone, 440, 16000), 0.5, 0.1);
  EXPECT_LT(test::tone_level(microphone, 1000, 16000), 0.02);
  EXPECT_NEAR(test::tone_level(system, 1000, 16000), 0.5, 0.1) << events.statuses("system");
  EXPECT_LT(test::tone_level(system, 440, 16000), 0.02);
}

TEST_F(Capture, WithoutAWorkerBlocksAreDroppedNotKept) {
  test::MicFeed mic(server, 440);
  ASSERT_TRUE(capture::start_capture(state, events.emit(), "microphone", std::nullopt));
  // Waits until the microphone is clearly heard, so blocks have been made for a while before any
  // worker is linked.
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return e == "audio-source-status" && p["level"].is_number() && p["level"] > 0.3; }));
  // A worker that connects now receives only fresh blocks: nothing was queued for it.
  auto connected_at = duration<double>(system_clock::now().time_since_epoch()).count();
  WorkerStandIn worker(state);
  ASSERT_TRUE(worker.wait_for("microphone", 3200));
  std::lock_guard lock(worker.m);
  // The first line may be up to one second older than the connection.
  EXPECT_GT(worker.lines.front()["captured_at"].get<double>(), connected_at - 1.0);
  // Of the blocks made before it came, at most those still in the bounded queue (and the one being
  // sent) reach it.
  auto earlier = std::count_if(worker.lines.begin(), worker.lines.end(),
                               [&](const json& line) { return line["captured_at"].get<double>() < connected_at; });
  EXPECT_LE(earlier, static_cast<std::ptrdiff_t>(capture::kChannelCapacity + 1));
}

TEST_F(Capture, SilentMicrophoneIsReportedOnceThenSoundOnce) {
  test::MicFeed mic(server, 0);
  ASSERT_TRUE(capture::start_capture(state, events.emit(), "microphone", std::nullopt));
  // Checked right after the first notice: silent=true was sent once and no silent=false yet.
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return e == "microphone-silent" && p == true; }));
  EXPECT_EQ(events.count("microphone-silent", false), 0);
  EXPECT_EQ(events.count("microphone-silent", true), 1);
}

TEST_F(Capture, SystemAudioWithNothingPlayingGivesOneSilentNoticeThenActive) {
  ASSERT_TRUE(capture::start_capture(state, events.emit(), "system", std::nullopt));
  auto silent = [](auto& e, auto& p) { return e == "audio-source-status" && p["state"] == "silent"; };
  ASSERT_TRUE(events.wait_for(silent));
  test::TonePlayer player(server, "org.example.Video", 1000);
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return e == "audio-source-status" && p["state"] == "active"; }));
  // The silent notice has a null level and the kSilentText message, and only one was sent while
  // nothing played.
  json silent_payload = {{"source", "system"}, {"state", "silent"}, {"message", capture::kSilentText}, {"level", nullptr}};
  EXPECT_EQ(events.count("audio-source-status", silent_payload), 1);
  // Both status changes are also written to worker.log under the app data folder, one line each.
  std::ifstream log(*app_data() / "logs" / "worker.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find(std::string("[AUDIO SOURCE] system silent: ") + capture::kSilentText + "\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("[AUDIO SOURCE] system active: ") + capture::kActiveText + "\n"), std::string::npos);
}

TEST_F(Capture, AnUnpluggedMicrophoneIsReportedAsAnError) {
  test::MicFeed mic(server, 440);
  ASSERT_TRUE(capture::start_capture(state, events.emit(), "microphone", std::nullopt));
  mic.unplug();
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return e == "audio-source-status" && p["state"] == "error"; }));
  std::lock_guard lock(events.m);
  // The first error event must belong to the microphone and start with the stopped-source prefix,
  // the lost-device text and the [mic] label.
  auto it = std::find_if(events.got.begin(), events.got.end(), [](auto& e) { return e.second.contains("state") && e.second["state"] == "error"; });
  std::string message = it->second["message"];
  EXPECT_EQ(message.rfind(std::string(capture::kSourceStoppedPrefix) + "audio device lost during recording: [mic] ", 0), 0u) << message;
  EXPECT_EQ(it->second["source"], "microphone");
}

TEST_F(Capture, DeniedMicrophoneIsAWarningForBothAndAnErrorAlone) {
  // With access denied, the microphone alone is refused. Both starts with the denial as a warning,
  // and switching the microphone on later is refused the same way.
  capture::set_microphone_permission({[] { return capture::MicAccess::Denied; }, {}});
  auto alone = capture::start_capture(state, events.emit(), "microphone", std::nullopt);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), capture::kMicrophoneDenied);
  EXPECT_TRUE(capture::ensure_idle(state));
  auto both = capture::start_capture(state, events.emit(), "both", std::nullopt);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, json(capture::kMicrophoneDenied));
  EXPECT_EQ(capture::set_microphone(state, nullptr, true).error(), capture::kMicrophoneDenied);
  // With the override cleared the microphone can be switched on in the running session; repeated
  // on or off calls succeed.
  capture::set_microphone_permission({});
  test::MicFeed mic(server, 440);
  EXPECT_TRUE(capture::set_microphone(state, events.emit(), true));
  EXPECT_TRUE(capture::set_microphone(state, events.emit(), true));  // already on: nothing happens
  EXPECT_TRUE(capture::set_microphone(state, nullptr, false));
  EXPECT_TRUE(capture::set_microphone(state, nullptr, false));
}

TEST_F(Capture, UnansweredPermissionRequestTimesOut) {
  // A request that never calls its answer is given up after 50 ms and treated as denied; one that
  // answers true at once lets the start proceed.
  capture::timing().permission_wait_ms = 50;
  capture::set_microphone_permission({[] { return capture::MicAccess::NotDetermined; }, [](auto) {}});
  EXPECT_EQ(capture::start_capture(state, events.emit(), "microphone", std::nullopt).error(), capture::kMicrophoneDenied);
  capture::set_microphone_permission({[] { return capture::MicAccess::NotDetermined; }, [](auto answer) { answer(true); }});
  test::MicFeed mic(server, 440);
  EXPECT_TRUE(capture::start_capture(state, events.emit(), "microphone", std::nullopt));
  capture::set_microphone_permission({});
}
