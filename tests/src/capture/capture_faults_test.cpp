// Capture sessions when the sound system changes under them: streams moved between outputs, the
// sound server gone, no microphone at all, locks left poisoned, sources switched mid-session.
#include <gtest/gtest.h>

#include <fstream>

#include "src/capture/capture.hpp"
#include "tests/support/capture_fixture.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/pulse_server.hpp"

using namespace quorvane;
using namespace std::chrono;
using test::EventLog;
using test::is_status;
using test::LinkPeer;

namespace {

// Each test needs a running sound server and gets a fresh NativeState. TearDown ends any session
// and waits for the monitors, so none outlives the state it reads.
class CaptureFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    // A 50 ms monitor tick makes status and level events come quickly enough for the waits below.
    capture::timing().monitor_tick_ms = 50;
  }
  void TearDown() override {
    (void)capture::end_capture(state);
    capture::wait_for_monitors();
  }
  // Looks through every event recorded so far for any error state from either source.
  bool any_error() {
    for (auto& [event, payload] : events.all())
      if (event == "audio-source-status" && payload.value("state", "") == "error") return true;
    return false;
  }
  test::PulseServer server;
  NativeState state;
  EventLog events;
};

}  // namespace

TEST_F(CaptureFaults, AStreamMovedBetweenOutputsIsHeardAfterEveryMove) {
  LinkPeer worker(state);
  test::TonePlayer call(server, "org.example.Call", 1000, "out", 120);
  // The stream must exist on the server before its id can be taken for the moves.
  ASSERT_TRUE(test::eventually([&] { return test::sink_inputs(server).size() == 1; }));
  std::string stream = test::sink_inputs(server).front();
  auto started = capture::start_capture(state, events.emit(), "system", std::nullopt);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(worker.hears("system", 1000)) << "not heard before any move";
  // Headphones plugged in, a Bluetooth profile switch, a mixer: each moves the stream.
  for (int move = 1; move <= 6; ++move) {
    // Odd moves go to "side" and even ones back to "out", so the stream changes output six times.
    std::string to = move % 2 ? "side" : "out";
    server.pactl("move-sink-input " + stream + " " + to);
    ASSERT_TRUE(worker.hears("system", 1000)) << "not heard after move " << move << " to " << to;
    ASSERT_FALSE(any_error()) << "after move " << move;
  }
  EXPECT_TRUE(capture::end_capture(state));
}

TEST_F(CaptureFaults, TheSoundServerGoneStopsBothSourcesWithTheSameReport) {
  test::MicFeed mic(server, 440);
  test::TonePlayer video(server, "org.example.Video", 1000, "out", 120);
  LinkPeer worker(state);
  auto started = capture::start_capture(state, events.emit(), "both", std::nullopt);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(started->is_null());
  ASSERT_TRUE(worker.hears("microphone", 440));
  ASSERT_TRUE(worker.hears("system", 1000));
  // Stops the sound server itself while both sources record.
  server.pactl("exit");
  auto error_of = [&](const std::string& source) -> std::optional<std::string> {
    for (auto& [event, payload] : events.all())
      if (is_status(event, payload, source, "error")) return payload["message"].get<std::string>();
    return std::nullopt;
  };
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return is_status(e, p, "microphone", "error"); }));
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return is_status(e, p, "system", "error"); }))
      << "system audio went on as if nothing had happened";
  std::string microphone = *error_of("microphone"), system = *error_of("system");
  // rfind at position 0 tests a prefix: the stopped-source prefix, the lost-device text and the
  // [mic] label.
  EXPECT_EQ(microphone.rfind(std::string(capture::kSourceStoppedPrefix) + "audio device lost during recording: [mic] ", 0),
            0u)
      << microphone;
  // The same report as the microphone's, with its own label.
  std::string as_microphone = system;
  // 8 is the length of "[system]"; with "[mic]" in its place the text must equal the microphone's,
  // so only the label differs.
  as_microphone.replace(as_microphone.find("[system]"), 8, "[mic]");
  EXPECT_EQ(as_microphone, microphone) << system;
  // A stopped source reports no more levels.
  bool after_error = false;
  for (auto& [event, payload] : events.all()) {
    if (is_status(event, payload, "system", "error")) after_error = true;
    EXPECT_FALSE(after_error && is_status(event, payload, "system", "level")) << "a level after the error";
  }
}

TEST_F(CaptureFaults, WithoutAMicrophoneTheSpeakersAreNeverRecordedAsOne) {
  // A server with outputs only: its default source is the speakers' monitor.
  test::TonePlayer speakers(server, "org.example.Video", 1000, "out", 120);
  LinkPeer worker(state);
  // The microphone alone fails outright with kNoMicrophone, and ensure_idle confirms nothing was
  // left running.
  auto alone = capture::start_capture(state, events.emit(), "microphone", std::nullopt);
  ASSERT_FALSE(alone) << "the speakers were taken for a microphone";
  EXPECT_EQ(alone.error(), capture::kNoMicrophone);
  EXPECT_TRUE(capture::ensure_idle(state));
  // With both, the start succeeds and its value carries the same kNoMicrophone text as a warning,
  // while only system audio reaches the worker.
  auto both = capture::start_capture(state, events.emit(), "both", std::nullopt);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, json(capture::kNoMicrophone));
  EXPECT_TRUE(worker.hears("system", 1000));
  EXPECT_EQ(worker.count("microphone"), 0u);
}

TEST_F(CaptureFaults, BothWithSystemAudioFailingLeavesNoSessionAndNoMicrophone) {
  test::MicFeed mic(server, 440);
  server.pactl("unload-module module-null-sink");  // no output at all to record
  // Counts recording streams before the start, so the test can tell when the microphone's stream
  // is gone again.
  std::size_t before = test::source_outputs(server);
  auto both = capture::start_capture(state, events.emit(), "both", std::nullopt);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), capture::kNoOutput);
  EXPECT_TRUE(capture::ensure_idle(state));
  // The failed start left no session, so switching the microphone is refused.
  EXPECT_EQ(capture::set_microphone(state, nullptr, true).error(), capture::kNotCapturing);
  EXPECT_TRUE(test::eventually([&] { return test::source_outputs(server) == before; })) << "the microphone still records";
  // The microphone slot can be locked and holds nothing: the half-started microphone was not kept.
  auto slot = state.microphone.lock();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(**slot);
}

TEST_F(CaptureFaults, PoisonedLocksRefuseTheStartAndLeaveNothingRunning) {
  test::MicFeed mic(server, 440);
  test::TonePlayer video(server, "org.example.Video", 1000, "out", 120);
  std::size_t before = test::source_outputs(server);
  // Each case poisons one lock of a fresh state. The start must then fail with kPoisonedLock
  // whichever slot it is, stop any stream it opened and leave both health meters inactive.
  struct Case {
    const char* slot;
    std::function<void(NativeState&)> poison;
  } cases[] = {
      {"frames", [](NativeState& s) { s.frames.mark_poisoned(); }},
      {"microphone", [](NativeState& s) { s.microphone.mark_poisoned(); }},
      {"system audio", [](NativeState& s) { s.system_audio.mark_poisoned(); }},
      {"sender thread", [](NativeState& s) { s.forwarder.mark_poisoned(); }},
  };
  for (auto& c : cases) {
    NativeState poisoned;
    c.poison(poisoned);
    auto started = capture::start_capture(poisoned, events.emit(), "both", std::nullopt);
    ASSERT_FALSE(started) << c.slot;
    EXPECT_EQ(started.error(), kPoisonedLock) << c.slot;
    EXPECT_TRUE(test::eventually([&] { return test::source_outputs(server) == before; }))
        << c.slot << ": still recording\n" << server.pactl("list source-outputs");
    for (auto* meter : {poisoned.microphone_health.get(), poisoned.system_health.get()}) {
      auto held = meter->lock();
      ASSERT_TRUE(held);
      EXPECT_FALSE((*held)->active) << c.slot;
    }
    if (std::string(c.slot) != "frames") EXPECT_TRUE(capture::ensure_idle(poisoned)) << c.slot;
  }
  // Switching a source whose slot is poisoned is refused the same way, and ending the session
  // still ends everything else.
  ASSERT_TRUE(capture::start_capture(state, events.emit(), "microphone", std::nullopt));
  // Poisoning system audio in a running session makes the switch and end_capture both report
  // kPoisonedLock. end_capture still stops the microphone, as the stream count returning to before
  // shows.
  state.system_audio.mark_poisoned();
  EXPECT_EQ(capture::set_system_audio(state, nullptr, true).error(), kPoisonedLock);
  EXPECT_EQ(capture::end_capture(state).error(), kPoisonedLock);
  EXPECT_TRUE(capture::ensure_idle(state));
  EXPECT_TRUE(test::eventually([&] { return test::source_outputs(server) == before; })) << "the microphone still records";
}

TEST_F(CaptureFaults, SystemAudioSwitchedOnAndOffDuringASession) {
  test::MicFeed mic(server, 440);
  test::TonePlayer video(server, "org.example.Video", 1000, "out", 120);
  LinkPeer worker(state);
  ASSERT_TRUE(capture::start_capture(state, events.emit(), "microphone", std::nullopt));
  ASSERT_TRUE(worker.hears("microphone", 440));
  EXPECT_EQ(worker.count("system"), 0u);
  ASSERT_TRUE(capture::set_system_audio(state, events.emit(), true));
  ASSERT_TRUE(worker.hears("system", 1000));
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return is_status(e, p, "system", "level"); }));
  ASSERT_TRUE(capture::set_system_audio(state, nullptr, false));
  ASSERT_TRUE(capture::set_system_audio(state, nullptr, false));  // already off
  worker.next("microphone", 16000);  // what was queued when it stopped has arrived
  // From here the system count must not grow across 16000 more microphone samples, one second at
  // 16 kHz.
  std::size_t stopped_at = worker.count("system");
  worker.next("microphone", 16000);
  EXPECT_EQ(worker.count("system"), stopped_at) << "system audio still flows after it was switched off";
  // Switching back on restarts system audio with the microphone still flowing, and no source
  // reported an error at any point.
  ASSERT_TRUE(capture::set_system_audio(state, nullptr, true));
  EXPECT_TRUE(worker.hears("system", 1000));
  EXPECT_TRUE(worker.hears("microphone", 440));
  EXPECT_FALSE(any_error());
}

TEST_F(CaptureFaults, ASilentMicrophoneIsReportedOnceAndItsFirstSoundOnce) {
  // Starts silent so the first notice is silent=true; tune changes the tone of the running feed.
  test::TunableMic mic(server, 0);
  LinkPeer worker(state);
  ASSERT_TRUE(capture::start_capture(state, events.emit(), "microphone", std::nullopt));
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return e == "microphone-silent" && p == true; }));
  mic.tune(440);
  ASSERT_TRUE(events.wait_for([](auto& e, auto& p) { return e == "microphone-silent" && p == false; }));
  ASSERT_TRUE(worker.hears("microphone", 440));
  mic.tune(0);  // silence again after sound: nothing more to tell
  auto level = [](auto& e, auto& p) { return is_status(e, p, "microphone", "level"); };
  // At least one more level after the retune, so measuring the new silence has begun.
  ASSERT_TRUE(events.wait_for_more(1, level));
  // The latest event must be a level below 1e-6: the silence has reached the meter.
  ASSERT_TRUE(test::eventually([&] {
    auto all = events.all();
    return !all.empty() && all.back().second.is_object() && all.back().second["level"].is_number() &&
           all.back().second["level"].get<double>() < 1e-6;
  })) << "the silence did not arrive";
  ASSERT_TRUE(events.wait_for_more(80, level));  // well over 3 s of silence at one level event per tick
  // Each notice went out exactly once, so the return to silence after sound raised no second one.
  EXPECT_EQ(events.count("microphone-silent", true), 1u);
  EXPECT_EQ(events.count("microphone-silent", false), 1u);
}
