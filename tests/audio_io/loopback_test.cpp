/*
 * Checks how loopback capture picks application streams and what it delivers. The first tests call
 * the pure helpers: exclusion matching, the filter for each stream and the identity fallback. The
 * later tests start a test sound server with tone players and a recorder. Through it they check
 * three things: that the mix holds only wanted applications, that silence is paced by the device's
 * own clock, and that audio_processes lists both players and recorders.
 */
#include "audio_io/loopback.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "src/speech/playback.hpp"
#include "tests/support/capture_fixture.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/wait.hpp"

using namespace quorvane;
using namespace std::chrono;

// An entry matches an identity that is equal to it, or one that starts with it followed by a dot.
// So "com.example.Call" covers "com.example.Call.helper" but not "com.example.Caller", and a
// shorter identity such as "com.example" is not covered. An empty identity or an empty list never
// matches.
TEST(Exclusion, PrefixRuleNeedsADot) {
  std::vector<std::string> ex{"com.example.Call", "zoom"};
  struct Case {
    std::string id;
    bool excluded;
  } cases[] = {{"com.example.Call", true}, {"com.example.Call.helper", true}, {"com.example.Caller", false},
               {"com.example", false}, {"zoom", true}, {"zoomer", false}, {"", false}};
  for (auto& c : cases) EXPECT_EQ(loopback::is_excluded(c.id, ex), c.excluded) << c.id;
  EXPECT_FALSE(loopback::is_excluded("anything", {}));
}

// Two streams are refused even with an empty exclusion list: the one whose third field equals the
// second argument (7), and the one whose application.process.id equals the third argument (100).
// Any other stream is decided only by the exclusion list, which here matches on the process binary
// used as its identity.
TEST(Exclusion, OwnStreamsAreNeverWanted) {
  audio_io::StreamInfo mine{1, 0, 7, false, {{"application.id", "other"}}};
  EXPECT_FALSE(loopback::wanted(mine, 7, 100, {}));
  audio_io::StreamInfo same_pid{1, 0, 8, false, {{"application.process.id", "100"}}};
  EXPECT_FALSE(loopback::wanted(same_pid, 7, 100, {}));
  audio_io::StreamInfo other{1, 0, 8, false, {{"application.process.binary", "firefox"}}};
  EXPECT_TRUE(loopback::wanted(other, 7, 100, {}));
  EXPECT_FALSE(loopback::wanted(other, 7, 100, {"firefox"}));
}

// The identity is application.id when present, else application.process.binary, else
// application.name, and an empty string when none is set.
TEST(Identity, IdThenBinaryThenName) {
  EXPECT_EQ(audio_io::app_identity({{"application.name", "N"}, {"application.process.binary", "b"}, {"application.id", "i"}}), "i");
  EXPECT_EQ(audio_io::app_identity({{"application.name", "N"}, {"application.process.binary", "b"}}), "b");
  EXPECT_EQ(audio_io::app_identity({{"application.name", "N"}}), "N");
  EXPECT_EQ(audio_io::app_identity({}), "");
}

TEST(Loopback, MixesEachApplicationLeavingOutTheExcludedAndOurOwnPlayback) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  // A 100 ms refresh lets changes to the exclusion list and newly started streams show up well
  // within the waits below.
  loopback::set_refresh_interval_ms(100);
  loopback::set_excluded_apps({"org.example.Music"});
  test::Heard rec;
  // The device runs at 48000 Hz, so each steady window checked below is one second, 48000 samples.
  auto device = loopback::LoopbackDevice::open(48000, rec.callbacks());
  ASSERT_TRUE(device) << device.error();
  // What must be left out plays first, so it is there all the while the call is listened to.
  test::TonePlayer music(server, "org.example.Music.player", 1000, "side");
  // Our own read-aloud at 2.5 kHz on the default sink.
  auto tone = test::sine(2500, 24000, 24000 * 120);
  // 120 seconds of 24 kHz float samples, sent as Base64 of their raw bytes, so the read-aloud is
  // still playing at every check below.
  std::string pcm = base64::encode(tone.data(), tone.size() * sizeof(float));
  ASSERT_TRUE(playback::play_audio({{pcm, "f32", 24000}}, 1.0, false));
  // Left out only counts while it still plays: seconds of it are left after each window.
  auto own_playback_left = [] {
    // A call with no chunks reports the backlog in seconds; a failed call counts as nothing left.
    auto backlog = playback::play_audio({}, 1.0, false);
    return backlog ? *backlog : 0.0f;
  };
  // The call starts only after the excluded player is audible, so the excluded stream exists
  // during the whole window heard.
  ASSERT_TRUE(test::eventually([&] { return server.plays("org.example.Music.player"); }));
  test::TonePlayer call(server, "org.example.Call", 440);
  // The 440 Hz call must come through at about 0.5, while the excluded 1 kHz music and our own 2.5
  // kHz read-aloud must stay below 0.01.
  auto heard = rec.steady(440);
  ASSERT_EQ(heard.size(), 48000u);
  EXPECT_NEAR(test::tone_level(heard, 440, 48000), 0.5, 0.1);
  EXPECT_LT(test::tone_level(heard, 1000, 48000), 0.01);
  EXPECT_LT(test::tone_level(heard, 2500, 48000), 0.01);
  // More than a second of backlog proves the read-aloud was still playing during the window, so
  // its absence comes from being left out, not from having ended.
  EXPECT_GT(own_playback_left(), 1.0f);
  // Taking the application off the list brings it back.
  loopback::set_excluded_apps({});
  // With the list empty, the 1 kHz music now reaches the mix, while our own playback stays out.
  heard = rec.steady(1000);
  ASSERT_EQ(heard.size(), 48000u);
  EXPECT_NEAR(test::tone_level(heard, 1000, 48000), 0.5, 0.1);
  EXPECT_LT(test::tone_level(heard, 2500, 48000), 0.01);
  EXPECT_GT(own_playback_left(), 1.0f);
  // An excluded application that starts later is left out too. A second one, started after it and
  // not excluded, shows when the loopback has had its chance to take the first.
  loopback::set_excluded_apps({"org.example.Late"});
  // Stopping both players leaves only the late streams, so the window below is heard from them
  // alone.
  call.stop();
  music.stop();
  test::TonePlayer late(server, "org.example.Late", 700);
  ASSERT_TRUE(test::eventually([&] { return server.plays("org.example.Late"); }));
  // Hearing After's 1500 Hz tone shows the loopback has refreshed since Late began, so Late's
  // missing 700 Hz cannot be put down to timing.
  test::TonePlayer after(server, "org.example.After", 1500);
  heard = rec.steady(1500);
  ASSERT_EQ(heard.size(), 48000u);
  EXPECT_NEAR(test::tone_level(heard, 1500, 48000), 0.5, 0.1);
  EXPECT_LT(test::tone_level(heard, 700, 48000), 0.01);
  // Late is still playing, so its silence in the mix comes from the exclusion.
  EXPECT_TRUE(server.plays("org.example.Late"));
  EXPECT_EQ(rec.failure(), "");
  // The read-aloud was queued for 120 seconds and would otherwise outlast the test.
  ASSERT_TRUE(playback::stop_audio());
}

// 24000 samples at 48 kHz is half a second. Taking more than 0.3 s to arrive shows the samples are
// paced rather than handed over at once.
TEST(Loopback, DeliversSilenceOnItsOwnClockWhenNothingPlays) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test::Heard rec;
  auto device = loopback::LoopbackDevice::open(48000, rec.callbacks());
  ASSERT_TRUE(device);
  auto start = steady_clock::now();
  auto heard = rec.next(24000);
  auto took = duration<double>(steady_clock::now() - start).count();
  ASSERT_EQ(heard.size(), 24000u);
  EXPECT_TRUE(std::all_of(heard.begin(), heard.end(), [](float s) { return s == 0.0f; }));
  EXPECT_GT(took, 0.3);  // paced by the clock, not delivered all at once
}

TEST(Loopback, ListsPlayingAndRecordingApplications) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test::TonePlayer call(server, "org.example.Call", 440);
  test::MicFeed mic(server, 440);
  if (auto missing = test::missing_program("parec", "pulseaudio-utils")) FAIL() << *missing;
  std::string rec_pid;
  {
    // A recorder of the microphone, as a meeting application would be.
    std::string cmd = server.env() + "parec --property=application.id=org.example.Meet -d mic >/dev/null 2>&1 & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[32] = {};
    (void)!std::fgets(buf, sizeof buf, p);
    ::pclose(p);
    rec_pid = buf;
  }
  std::vector<loopback::AudioProcess> list;
  // Polls every 20 ms until both the player and the recorder are listed; the list kept is the one
  // from the last poll.
  test::eventually([&] {
    list = loopback::audio_processes();
    return std::any_of(list.begin(), list.end(), [](auto& p) { return p.bundle_id == "org.example.Meet"; }) &&
           std::any_of(list.begin(), list.end(), [](auto& p) { return p.bundle_id == "org.example.Call"; });
  }, test::kDeadline, milliseconds(20));
  ::kill(std::stoi(rec_pid), SIGTERM);
  auto find = [&](const std::string& id) { return std::find_if(list.begin(), list.end(), [&](auto& p) { return p.bundle_id == id; }); };
  ASSERT_NE(find("org.example.Call"), list.end());
  EXPECT_TRUE(find("org.example.Call")->running_output);
  EXPECT_GT(find("org.example.Call")->pid, 0);
  ASSERT_NE(find("org.example.Meet"), list.end());
  EXPECT_TRUE(find("org.example.Meet")->running_input);
}
