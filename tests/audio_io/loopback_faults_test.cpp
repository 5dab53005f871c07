// System audio when the sound system changes under it: a stream moved between outputs, the sound
// server gone, and the watcher that keeps loopbacks in line stopped at shut-down.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio_io/loopback.hpp"
#include "base/base64.hpp"
#include "src/speech/playback.hpp"
#include "tests/support/capture_fixture.hpp"
#include "tests/support/pulse_server.hpp"

using namespace quorvane;
using namespace std::chrono;

namespace {

using test::Heard;

// Raw float bytes as Base64, the form play_audio takes for its "f32" entries.
std::string base64_of(const std::vector<float>& samples) {
  return base64::encode(samples.data(), samples.size() * sizeof(float));
}

// Linux lists each thread of the process under /proc/self/task, with the thread's name in its comm
// file; getline drops the trailing newline.
bool thread_named(const std::string& name) {
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) return true;
  }
  return false;
}

}  // namespace

TEST(LoopbackFaults, AStreamMovedBetweenOutputsIsFollowedEveryTime) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok());
  Heard heard;
  auto device = loopback::LoopbackDevice::open(48000, heard.callbacks());
  ASSERT_TRUE(device) << device.error();
  test::TonePlayer call(server, "org.example.Call", 440, "out", 120);
  // The test waits for exactly one playing stream and then moves that one by name.
  ASSERT_TRUE(test::eventually([&] { return test::sink_inputs(server).size() == 1; }));
  std::string stream = test::sink_inputs(server).front();
  ASSERT_TRUE(heard.hears(440)) << "not heard before any move";
  // Odd moves go to "side" and even moves back to "out", so the six moves switch outputs six times
  // and end on "out". After each move the tone must still be heard with no failure reported.
  for (int move = 1; move <= 6; ++move) {
    std::string to = move % 2 ? "side" : "out";
    server.pactl("move-sink-input " + stream + " " + to);
    ASSERT_TRUE(heard.hears(440)) << "not heard after move " << move << " to " << to;
    EXPECT_EQ(heard.failure(), "") << "after move " << move;
  }
}

TEST(LoopbackFaults, TheSoundServerGoneIsAnErrorNotSilence) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok());
  Heard heard;
  auto device = loopback::LoopbackDevice::open(48000, heard.callbacks());
  ASSERT_TRUE(device) << device.error();
  test::TonePlayer call(server, "org.example.Call", 440, "out", 120);
  ASSERT_TRUE(heard.hears(440));
  auto pulse = audio_io::Pulse::shared();
  ASSERT_TRUE(pulse);
  // The sound server is stopped under a live loopback: the device must report the exact failure
  // text, not just go quiet.
  server.pactl("exit");
  ASSERT_TRUE(test::eventually([&] { return !heard.failure().empty(); })) << "the dead server was heard as silence";
  EXPECT_EQ(heard.failure(), "Connection terminated");
  // A connection that is gone answers no list, rather than empty ones.
  auto inputs = (*pulse)->sink_inputs();
  // The message dereferences inputs only when the expectation fails, that is, when a list came
  // back.
  EXPECT_FALSE(inputs) << inputs->size() << " streams from a dead server";
  EXPECT_FALSE((*pulse)->sinks());
  EXPECT_FALSE((*pulse)->default_sink());
}

TEST(LoopbackFaults, OwnPlaybackReachesTheOutputButNotTheMix) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok());
  Heard heard;
  auto device = loopback::LoopbackDevice::open(48000, heard.callbacks());
  ASSERT_TRUE(device) << device.error();
  // Records the output's monitor, which holds what the speakers actually play.
  test::SourceRecorder speakers("out.monitor");
  ASSERT_TRUE(speakers.ok());
  test::TonePlayer call(server, "org.example.Call", 440, "out", 120);
  ASSERT_TRUE(heard.hears(440));
  // 24000 * 30 samples at 24000 Hz is thirty seconds of a 2500 Hz tone, so it keeps playing
  // through the checks below.
  ASSERT_TRUE(playback::play_audio({{base64_of(test::sine(2500, 24000, 24000 * 30)), "f32", 24000}}, 1.0, false));
  // The speakers play both: our read-aloud is really there.
  EXPECT_TRUE(speakers.hears(2500));
  EXPECT_TRUE(speakers.hears(440));
  // The mix has the call, and never our read-aloud.
  EXPECT_TRUE(heard.hears(440));
  // Twenty blocks of 4800 samples at 48000 Hz cover two seconds of the mix. In every block, the
  // level of the read-aloud tone must stay below 0.01.
  for (int tenth = 0; tenth < 20; ++tenth) {
    auto mix = heard.next(4800);
    ASSERT_EQ(mix.size(), 4800u);
    EXPECT_LT(test::tone_level(mix, 2500, 48000), 0.01) << "our own playback in the mix";
  }
  ASSERT_TRUE(playback::stop_audio());
}

TEST(LoopbackFaults, TheWatcherStopsAtShutDownAndStartsAgainWithTheNextLoopback) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok());
  // A 100 ms refresh keeps the watcher thread busy enough to be seen quickly.
  loopback::set_refresh_interval_ms(100);
  {
    Heard heard;
    auto device = loopback::LoopbackDevice::open(48000, heard.callbacks());
    ASSERT_TRUE(device) << device.error();
    EXPECT_TRUE(test::eventually([] { return thread_named("loopback-watch"); }));
  }
  // The device was closed at the end of the block above; once stop_watcher returns, the thread
  // must already be gone.
  loopback::stop_watcher();
  EXPECT_FALSE(thread_named("loopback-watch")) << "the watcher outlived its stop";
  loopback::stop_watcher();  // stopping twice is harmless
  // A later loopback has a watcher again: an application that starts later is still left out.
  loopback::set_excluded_apps({"org.example.Late"});
  Heard heard;
  auto device = loopback::LoopbackDevice::open(48000, heard.callbacks());
  ASSERT_TRUE(device) << device.error();
  EXPECT_TRUE(test::eventually([] { return thread_named("loopback-watch"); }));
  test::TonePlayer call(server, "org.example.Call", 440, "out", 120);
  test::TonePlayer late(server, "org.example.Late", 700, "out", 120);
  ASSERT_TRUE(heard.hears(440));
  // Half a second of mix is dropped, so the later check covers one full second after both players
  // are running.
  heard.next(24000);
  auto mix = heard.next(48000);
  EXPECT_LT(test::tone_level(mix, 700, 48000), 0.01);
  // Restores the empty exclusion list set here.
  loopback::set_excluded_apps({});
}
