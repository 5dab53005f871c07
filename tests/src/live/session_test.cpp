// Live listening sessions against the real stand-ins: the backend grants and releases speech keys,
// the speech service speaks TLS on 127.0.0.1 with a certificate made for this run, and a generated
// recording stands in for the video's sound. The checks are what the bridge's poller gets back and
// what the service saw on the wire.
#include "src/live/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>

#include "src/live/connect.hpp"
#include "src/live/stream.hpp"
#include "tests/standins/speech_service.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/live_session_fixture.hpp"
#include "tests/support/sound_source.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::live_hear {
namespace {

using browser_bridge::Site;
using standins::Reply;
using standins::SpeechService;
using test::eventually;
using test::run_task;
using test_support::TestCa;
using test_support::TestSound;
using namespace std::chrono_literals;
using Frame = SpeechService::Frame;

constexpr const char* kFunction = "/functions/v1/speech-session";

// ---- pieces without a network --------------------------------------------------------------------

TEST(ConfigurationMessage, ByteExactPerSiteWithoutTheKey) {
  const std::string chinese =
      R"({"audio_format":"pcm_s16le","enable_endpoint_detection":true,"enable_language_identification":true,)"
      R"("language_hints":["zh"],"model":"stt-rt-v5","num_channels":1,"sample_rate":16000,)"
      R"("translation":{"target_language":"vi","type":"one_way"}})";
  const std::string mixed =
      R"({"audio_format":"pcm_s16le","enable_endpoint_detection":true,"enable_language_identification":true,)"
      R"("language_hints":["vi","en","zh"],"model":"stt-rt-v5","num_channels":1,"sample_rate":16000,)"
      R"("translation":{"target_language":"vi","type":"one_way"}})";
  const std::pair<Site, const std::string*> rows[] = {{Site::douyin, &chinese},  {Site::bilibili, &chinese},
                                                      {Site::bstar, &mixed},     {Site::facebook, &mixed},
                                                      {Site::tiktok, &mixed}};
  for (auto [site, expected] : rows) {
    EXPECT_EQ(configuration_message(site), *expected) << browser_bridge::site_name(site);
    EXPECT_EQ(configuration_message(site).find("api_key"), std::string::npos);
  }
}

TEST(SiteNames, RoundTripInOrder) {
  const char* names[] = {"douyin", "bilibili", "bstar", "facebook", "tiktok"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto site = browser_bridge::site_named(names[i]);
    ASSERT_TRUE(site) << names[i];
    EXPECT_EQ(static_cast<std::size_t>(*site), i);
    EXPECT_EQ(browser_bridge::site_name(*site), names[i]);
  }
  EXPECT_FALSE(browser_bridge::site_named("Douyin"));
  EXPECT_FALSE(browser_bridge::site_named("youtube"));
}

TEST(SampleConversion, ClampTruncateAndLittleEndian) {
  const std::pair<float, std::int16_t> rows[] = {
      {1.5f, 32767},   {1.0f, 32767},  {-1.0f, -32767}, {-3.0f, -32767}, {0.99999f, 32766},
      {0.0f, 0},       {-0.5f, -16383}, {0.5f, 16383},  {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (auto [x, expected] : rows) EXPECT_EQ(pcm_sample(x), expected) << x;
  const std::vector<float> samples = {1.0f, -1.0f, 0.0f};
  EXPECT_EQ(pcm_of(samples), std::string("\xff\x7f\x01\x80\x00\x00", 6));
}

// ---- the sound of a stretch --------------------------------------------------------------------

// Sign changes per second: twice the pitch of a pure tone.
double pitch_of(const std::vector<float>& samples, std::size_t from, std::size_t count, double rate) {
  std::size_t changes = 0;
  for (std::size_t i = from + 1; i < from + count && i < samples.size(); ++i)
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++changes;
  return static_cast<double>(changes) * rate / static_cast<double>(count) / 2.0;
}

class SoundTest : public ::testing::Test {
 protected:
  void TearDown() override { set_sound_source({}); }
};

TEST_F(SoundTest, StretchIsCutFromItsStartAndKeptUntilTheWindowEnds) {
  TestSound wav(20, TestSound::Format::wav);
  set_sound_source(wav.source());
  auto speech = run_task(speech_from(Site::bstar, "123", {"https://cdn.example/a.mp4"}, 1.5, 5.5, 3.0));
  ASSERT_TRUE(speech.ok()) << speech.error();
  EXPECT_EQ(speech->samples.size(), 24000u);  // 1.5 s at 16 kHz: keep-until bounds it
  EXPECT_DOUBLE_EQ(speech->end, 3.0);
  // The tone of 1.5 s and of 2.5 s into the video (350 Hz, then 400 Hz), away from the filter's edges.
  EXPECT_NEAR(pitch_of(speech->samples, 1600, 6400, 16000), TestSound::pitch_at(1.5), 8);
  EXPECT_NEAR(pitch_of(speech->samples, 17600, 6400, 16000), TestSound::pitch_at(2.5), 8);
  ASSERT_EQ(wav.asked().size(), 1u);
  EXPECT_EQ(wav.asked()[0].clip_id, "123");
  EXPECT_EQ(wav.asked()[0].start, 1.5);
  EXPECT_EQ(wav.asked()[0].end, 5.5);

  // AAC as the bridge hands it over: the priming is skipped by the stretch's start time.
  TestSound aac(20, TestSound::Format::aac);
  set_sound_source(aac.source());
  auto heard = run_task(speech_from(Site::douyin, "1234567890123456", {"https://cdn.example/a.mp4"}, 6, 10, 8));
  ASSERT_TRUE(heard.ok()) << heard.error();
  EXPECT_EQ(heard->samples.size(), 32000u);
  EXPECT_NEAR(pitch_of(heard->samples, 3200, 9600, 16000), TestSound::pitch_at(6.5), 8);
  EXPECT_NEAR(pitch_of(heard->samples, 19200, 9600, 16000), TestSound::pitch_at(7.5), 8);
}

TEST_F(SoundTest, FailuresOfTheSound) {
  // No source registered: the bridge has not started.
  EXPECT_EQ(run_task(speech_from(Site::tiktok, "1", {"u"}, 0, 4, 4)).error(), kSoundUnreadable);

  TestSound sound(10, TestSound::Format::aac);
  set_sound_source(sound.source());
  sound.queue({.error = std::string("Chưa tải được âm thanh của video này. Hãy lướt lại video rồi thử lại")});
  EXPECT_EQ(run_task(speech_from(Site::tiktok, "1", {"u"}, 0, 4, 4)).error(),
            "Chưa tải được âm thanh của video này. Hãy lướt lại video rồi thử lại");
  sound.queue({.bytes = std::string("#EXTM3U\n#EXTINF:4,\nhttps://cdn.example/next.aac\n")});
  EXPECT_EQ(run_task(speech_from(Site::tiktok, "1", {"u"}, 0, 4, 4)).error(), kSoundUnreadable);
  sound.queue({.bytes = std::string(4096, 'x')});
  EXPECT_EQ(run_task(speech_from(Site::tiktok, "1", {"u"}, 0, 4, 4)).error(), kSoundUnreadable);
  // A stretch that ends before the range asked: no samples, no error.
  sound.queue({.cut = std::pair<double, double>(0, 1)});
  auto none = run_task(speech_from(Site::tiktok, "1", {"u"}, 5, 9, 9));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->samples.empty());
  EXPECT_DOUBLE_EQ(none->end, 5.0);
}

// ---- sessions ------------------------------------------------------------------------------------

// Lines of standard error written while an object lives.
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> lines_with(const std::string& text) {
    taken_ = true;
    std::istringstream all(::testing::internal::GetCapturedStderr());
    std::vector<std::string> out;
    for (std::string line; std::getline(all, line);)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

 private:
  bool taken_ = false;
};

// A sound source that holds back chosen calls (counted from 0) until the test lets them through, so
// that a test orders the session's steps by what it has seen rather than by a delay.
class HeldSound {
 public:
  HeldSound(SoundSource inner, std::set<std::size_t> held) : state_(std::make_shared<State>()) {
    state_->inner = std::move(inner);
    state_->held = std::move(held);
  }
  SoundSource source() const {
    auto state = state_;
    return [state](Site site, std::string clip_id, std::vector<std::string> sound, double start, double end) {
      return answer(state, site, std::move(clip_id), std::move(sound), start, end);
    };
  }
  void let_through() { state_->open.store(true); }

 private:
  struct State {
    SoundSource inner;
    std::set<std::size_t> held;
    std::atomic<std::size_t> calls{0};
    std::atomic<bool> open{false};
  };
  static Task<Result<StretchSound>> answer(std::shared_ptr<State> state, Site site, std::string clip_id,
                                           std::vector<std::string> sound, double start, double end) {
    if (state->held.count(state->calls.fetch_add(1))) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      const auto deadline = std::chrono::steady_clock::now() + 2 * test::kDeadline;  // past any wait of the test
      while (!state->open.load() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(10ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    co_return co_await state->inner(site, std::move(clip_id), std::move(sound), start, end);
  }
  std::shared_ptr<State> state_;
};

class LiveSession : public test_support::LiveSessionFixture {};

std::vector<Frame> of_kind(const std::vector<Frame>& frames, Frame::Kind kind) {
  std::vector<Frame> out;
  for (auto& f : frames)
    if (f.kind == kind) out.push_back(f);
  return out;
}

double ms_between(SpeechService::Clock::time_point a, SpeechService::Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST_F(LiveSession, HearsTheWindowPacedWithKeepalivesOnlyWhileTheRestComes) {
  // The first 4 s come at once; the rest of the window is held back until the service has had all
  // of them and at least two keepalives (two seconds of waiting).
  HeldSound held(sound_.source(), {1});
  set_sound_source(held.source());
  HearSettings patient;
  patient.rest_sound = 60s;  // the test holds the rest, not the machine's load
  set_hear_settings(patient);
  SpeechService::Plan plan;
  plan.cues = std::vector<SpeechService::Cue>{
      {300, json{{"tokens", json::array({json{{"text", "你好"}, {"start_ms", 100}, {"end_ms", 500}, {"is_final", true},
                                                {"language", "zh"}, {"speaker", "1"}}})}}},
      {600, json{{"tokens", json::array({json{{"text", "Xin chào."}, {"is_final", true},
                                                {"translation_status", "translation"}}})}}},
  };
  speech_.set_plan(plan);

  StderrCapture errors;
  const std::string id = start_session(Site::douyin, 10, 8);
  ASSERT_TRUE(speech_.wait_for(
      [&](auto& s) {
        (void)poll(id, 0, 0);  // the bridge keeps polling
        if (s.empty()) return false;
        std::size_t audio = 0, waiting = 0;
        for (auto& f : s[0].frames) {
          if (f.kind == Frame::Kind::binary) ++audio;
          if (f.kind == Frame::Kind::text && f.size > 0 && audio == 40) ++waiting;
        }
        return waiting >= 2;
      },
      60s));
  held.let_through();
  auto polled = poll_until_done(id);
  EXPECT_TRUE(errors.lines_with("live hearing").empty());

  // What the poller got: the word and the translated line, on the video's time line.
  EXPECT_EQ(polled.last["error"], nullptr);
  ASSERT_EQ(polled.words.size(), 1u) << polled.words;
  EXPECT_EQ(polled.words[0], (json::array({"你好", 10100.0, 10500.0, "1", "zh", 0})));
  ASSERT_EQ(polled.lines.size(), 1u) << polled.lines;
  EXPECT_EQ(polled.lines[0], (json{{"start", 10.1}, {"end", 10.5}, {"source", "你好"}, {"translation", "Xin chào."}}));
  EXPECT_DOUBLE_EQ(polled.last["heard_to"].get<double>(), 18.0);
  for (const char* name : {"grant_ms", "sound_ms", "connect_ms", "connect", "first_word_ms", "first_line_ms", "total_ms"})
    EXPECT_TRUE(polled.last["timing"].contains(name)) << name << " in " << polled.last["timing"];
  EXPECT_EQ(polled.last["timing"]["connect"]["ipv6"], false);

  // The first stretch was asked for 4 s, the rest once, from where the first ended.
  auto asked = sound_.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].start, 10);
  EXPECT_EQ(asked[0].end, 14);
  EXPECT_EQ(asked[1].start, 14);
  EXPECT_EQ(asked[1].end, 18);

  // What the service saw.
  ASSERT_TRUE(speech_.wait_for([](auto& s) { return s.size() == 1 && s[0].gone; }, 30s));
  auto stream = speech_.streams()[0];
  ASSERT_EQ(granted().size(), 1u);
  EXPECT_EQ(stream.headers["authorization"], "Bearer " + granted()[0]);
  ASSERT_TRUE(stream.first_message);
  EXPECT_EQ(*stream.first_message, configuration_message(Site::douyin));
  EXPECT_EQ(stream.audio_bytes, 8u * 16000 * 2);  // every sample of the window, once

  std::vector<Frame> messages;
  for (auto& f : stream.frames)
    if (f.kind == Frame::Kind::text || f.kind == Frame::Kind::binary) messages.push_back(f);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().kind, Frame::Kind::text);  // the configuration
  EXPECT_EQ(messages.back().kind, Frame::Kind::text);   // the end of the audio: empty, once, last
  EXPECT_EQ(messages.back().size, 0u);
  std::size_t empties = 0;
  for (auto& f : messages) empties += f.kind == Frame::Kind::text && f.size == 0;
  EXPECT_EQ(empties, 1u);

  auto audio = of_kind(messages, Frame::Kind::binary);
  ASSERT_EQ(audio.size(), 80u);
  for (auto& f : audio) EXPECT_LE(f.size, 3200u);
  // Keepalives: text messages between the configuration and the end, all inside the wait for the
  // rest (after the 40th audio message, before the 41st).
  std::vector<Frame> keepalives(messages.begin() + 1, messages.end() - 1);
  keepalives = of_kind(keepalives, Frame::Kind::text);
  ASSERT_GE(keepalives.size(), 1u);
  for (auto& k : keepalives) {
    EXPECT_GT(k.at, audio[39].at);
    EXPECT_LT(k.at, audio[40].at);
    EXPECT_EQ(k.size, std::string(kKeepalive).size());
  }
  // Real time: 40 messages take about 3.9 s; after the wait no burst makes up for it.
  EXPECT_GE(ms_between(audio[0].at, audio[39].at), 3000);
  EXPECT_GE(ms_between(audio[40].at, audio[79].at), 3000);
  EXPECT_GE(ms_between(audio[40].at, audio[49].at), 600);
  EXPECT_GE(ms_between(audio[39].at, audio[40].at), 1500);  // the wait for the rest

  // One grant, released once.
  ASSERT_TRUE(eventually([&] { return released() == 1; }));
}

TEST_F(LiveSession, StopWhileWaitingForTheRestEndsWhenTheRestArrives) {
  HeldSound held(sound_.source(), {1});
  set_sound_source(held.source());
  HearSettings patient;
  patient.rest_sound = 60s;
  set_hear_settings(patient);
  const std::string id = start_session(Site::tiktok, 0, 8);
  // Keepalives after the first 4 s: the rest is awaited. `count` of them first, then a stop, then one
  // more: the stop does not end the wait.
  auto keepalives = [&](std::size_t count) {
    return speech_.wait_for(
        [&](auto& s) {
          (void)poll(id, 0, 0);  // the bridge keeps polling
          if (s.empty()) return false;
          auto texts = of_kind(s[0].frames, Frame::Kind::text);
          return texts.size() >= count + 1 && texts.back().size > 0;
        },
        60s);
  };
  ASSERT_TRUE(keepalives(1));
  stop(id);
  ASSERT_TRUE(keepalives(2));
  EXPECT_FALSE(poll(id, 0, 0)->at("done").get<bool>());
  const auto let_through = SpeechService::Clock::now();
  held.let_through();
  auto polled = poll_until_done(id);
  EXPECT_EQ(polled.last["error"], nullptr);
  EXPECT_DOUBLE_EQ(polled.last["heard_to"].get<double>(), 4.0);  // only the first stretch went out

  ASSERT_TRUE(speech_.wait_for([](auto& s) { return s.size() == 1 && s[0].gone; }, 30s));
  auto stream = speech_.streams()[0];
  auto audio = of_kind(stream.frames, Frame::Kind::binary);
  EXPECT_EQ(audio.size(), 40u);
  EXPECT_EQ(stream.audio_bytes, 4u * 16000 * 2);
  auto texts = of_kind(stream.frames, Frame::Kind::text);
  ASSERT_GE(texts.size(), 4u);  // configuration, two keepalives at least, the end
  EXPECT_EQ(texts.back().size, 0u);
  // The end came only once the rest had arrived, keepalives until then.
  EXPECT_GT(texts.back().at, let_through);
  for (std::size_t i = 1; i + 1 < texts.size(); ++i) EXPECT_EQ(texts[i].size, std::string(kKeepalive).size());
  ASSERT_TRUE(eventually([&] { return released() == 1; }));
}

// The upgrade does not wait for the first sound: while the sound is held back the service has
// already accepted the key, and only the configuration waits for the sound.
TEST_F(LiveSession, UpgradesWhileTheFirstSoundIsStillComing) {
  HeldSound held(sound_.source(), {0});
  set_sound_source(held.source());
  StderrCapture errors;
  const std::string id = start_session(Site::bilibili, 0, 3);
  ASSERT_TRUE(speech_.wait_for([](auto& s) { return s.size() == 1 && s[0].upgraded; }, 60s));
  auto early = speech_.streams()[0];
  EXPECT_TRUE(sound_.asked().empty());  // the held call has not even reached the recording
  EXPECT_FALSE(early.first_message);
  ASSERT_EQ(granted().size(), 1u);
  EXPECT_EQ(early.headers["authorization"], "Bearer " + granted()[0]);

  held.let_through();
  auto polled = poll_until_done(id);
  EXPECT_TRUE(errors.lines_with("live hearing").empty());
  EXPECT_EQ(polled.last["error"], nullptr);
  EXPECT_DOUBLE_EQ(polled.last["heard_to"].get<double>(), 3.0);
  const json& timing = polled.last["timing"];
  for (const char* name : {"grant_ms", "sound_ms", "connect_ms", "connect", "total_ms"})
    EXPECT_TRUE(timing.contains(name)) << name << " in " << timing;
  for (const char* name : {"ipv6", "lookup_ms", "tcp_ms", "tls_ms"}) EXPECT_TRUE(timing["connect"].contains(name)) << name;
  ASSERT_TRUE(speech_.wait_for([](auto& s) { return s.size() == 1 && s[0].gone; }, 30s));
  auto stream = speech_.streams()[0];
  ASSERT_TRUE(stream.first_message);
  EXPECT_EQ(*stream.first_message, configuration_message(Site::bilibili));
  EXPECT_EQ(stream.audio_bytes, 3u * 16000 * 2);
  ASSERT_TRUE(eventually([&] { return released() == 1; }));
}

// How sessions end before any sound is sent: the error kept, the grant given back, one line on
// standard error.
TEST_F(LiveSession, OutcomesBeforeTheStream) {
  // What the service saw of the connection.
  enum class Seen { nothing, tls_only, refused, upgraded };
  struct Row {
    const char* name;
    std::optional<std::string> sound_error;
    bool no_samples;
    bool grant_fails;
    bool connect_fails;
    bool key_unknown;
    std::string error;  // exact; ending in ": ", the start of the error
    bool total;
    Seen seen;
  };
  const std::string bridge_error = "Chưa tải được âm thanh của video này. Hãy lướt lại video rồi thử lại";
  // The last two start the fetch of the window's rest, which takes the source's plain answer: they
  // come last, so that it cannot take an answer queued for another row.
  const Row rows[] = {
      {"sound and grant fail", bridge_error, false, true, false, false, bridge_error, false, Seen::tls_only},
      {"no samples and grant fails", std::nullopt, true, true, false, false, kNoSound, false, Seen::tls_only},
      {"grant fails while connected", std::nullopt, false, true, false, false, "insufficient_credit", false,
       Seen::tls_only},
      {"connect and sound fail", bridge_error, false, false, true, false, bridge_error, false, Seen::nothing},
      {"sound fails after the upgrade", bridge_error, false, false, false, false, bridge_error, false, Seen::upgraded},
      {"no samples after the upgrade", std::nullopt, true, false, false, false, kNoSound, false, Seen::upgraded},
      {"upgrade refused", std::nullopt, false, false, false, true, "handshake: ", true, Seen::refused},
      {"connect fails", std::nullopt, false, false, true, false, "connect_failed", true, Seen::nothing},
  };
  std::string closed_url;
  {
    // A port nobody listens on.
    SpeechService gone(TestCa::trusted().localhost());
    closed_url = gone.wss_url();
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forget_addresses();
    ::setenv(kServiceUrlVariable, (row.connect_fails ? closed_url : speech_.wss_url()).c_str(), 1);
    const std::size_t streams_before = speech_.streams().size();
    const std::size_t granted_before = granted().size();
    const std::size_t released_before = released();
    refuse_keys_ = row.key_unknown;
    if (row.grant_fails) backend_.queue_reply(kFunction, Reply::json_body(402, json{{"error", "x"}}));
    if (row.sound_error) sound_.queue({.error = row.sound_error});
    else if (row.no_samples) sound_.queue({.cut = std::pair<double, double>(0, 1)});
    else sound_.queue({});

    StderrCapture errors;
    const std::string id = start_session(Site::facebook, 20, 6);
    auto polled = poll_until_done(id);
    ASSERT_TRUE(polled.last["error"].is_string()) << polled.last;
    const std::string error = polled.last["error"];
    if (row.error.ends_with(": "))
      EXPECT_TRUE(error.starts_with(row.error) && error.size() > row.error.size()) << error;
    else
      EXPECT_EQ(error, row.error);
    EXPECT_EQ(polled.last["timing"].contains("total_ms"), row.total) << polled.last["timing"];
    // The connect step's timings only when it ended upgraded.
    EXPECT_EQ(polled.last["timing"].contains("connect"), row.seen == Seen::upgraded) << polled.last["timing"];
    for (const char* name : {"grant_ms", "sound_ms", "connect_ms"}) EXPECT_TRUE(polled.last["timing"].contains(name));
    EXPECT_TRUE(polled.words.empty());
    EXPECT_DOUBLE_EQ(polled.last["heard_to"].get<double>(), 20.0);
    auto lines = errors.lines_with("live hearing");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[quorvane] live hearing " + id + ": " + error);

    const std::size_t grants = granted().size() - granted_before;
    EXPECT_EQ(grants, row.grant_fails ? 0u : 1u);
    EXPECT_TRUE(eventually([&] { return released() - released_before == grants; }));
    if (row.seen == Seen::nothing) {
      EXPECT_EQ(speech_.streams().size(), streams_before);
      continue;
    }
    // The connection was made and closed again; nothing of the stream went out on it.
    ASSERT_TRUE(speech_.wait_for([&](auto& s) { return s.size() == streams_before + 1 && s.back().gone; }, 30s));
    auto stream = speech_.streams().back();
    EXPECT_EQ(stream.upgrade_seen, row.seen != Seen::tls_only);
    EXPECT_EQ(stream.upgraded, row.seen == Seen::upgraded);
    if (row.seen != Seen::tls_only) {
      EXPECT_EQ(stream.headers["authorization"], "Bearer " + granted().back());
    }
    EXPECT_FALSE(stream.first_message);
    EXPECT_EQ(stream.audio_bytes, 0u);
    // Released exactly once, also a while later.
    EXPECT_EQ(released() - released_before, grants);
  }
  refuse_keys_ = false;
}

// How the service can end a stream: the error kept, the grant released.
TEST_F(LiveSession, ServiceEndings) {
  HearSettings quick;
  quick.finish_wait = 1500ms;
  set_hear_settings(quick);
  struct Row {
    const char* name;
    SpeechService::Plan plan;
    std::string error_start;
    std::string error;  // exact, when not empty
  };
  auto with_cue = [](json message) {
    SpeechService::Plan plan;
    plan.cues = std::vector<SpeechService::Cue>{{500, std::move(message)}};
    return plan;
  };
  SpeechService::Plan drop;
  drop.drop_after_audio_ms = 500;
  SpeechService::Plan never;
  never.finish = false;
  const Row rows[] = {
      {"busy", with_cue(json{{"error_code", 503}, {"error_message", "busy"}}), "", "service 503: busy"},
      {"string code", with_cue(json{{"error_code", "x"}, {"error_message", "bad request"}}), "", R"(service "x": bad request)"},
      {"code without message", with_cue(json{{"error_code", 400}}), "", "service 400: "},
      {"drop", drop, "receive: ", ""},
      {"never finishes", never, "receive: ", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    speech_.set_plan(row.plan);
    sound_.queue({});
    const std::size_t released_before = released();
    StderrCapture errors;
    const std::string id = start_session(Site::bilibili, 0, 3);
    auto polled = poll_until_done(id);
    ASSERT_TRUE(polled.last["error"].is_string()) << polled.last;
    const std::string error = polled.last["error"];
    if (!row.error.empty()) {
      EXPECT_EQ(error, row.error);
    }
    EXPECT_EQ(error.rfind(row.error_start, 0), 0u) << error;
    EXPECT_EQ(errors.lines_with("live hearing " + id).size(), 1u);
    EXPECT_TRUE(eventually([&] { return released() == released_before + 1; }));
    EXPECT_TRUE(polled.last["timing"].contains("total_ms"));
  }
}

TEST_F(LiveSession, NinthStartEvictsTheFirstAndPollsPastTheCounts) {
  // Every session fails at once on its sound; they stay pollable.
  sound_.set_answer({.error = std::string("no sound here")});
  std::vector<std::string> ids;
  for (int i = 0; i < 9; ++i) ids.push_back(start_session(Site::bstar, i, 5));
  std::set<std::string> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 9u);
  for (auto& id : ids) {
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(poll(ids[0], 0, 0).error(), kSessionGone);
  for (std::size_t i = 1; i < 9; ++i) {
    auto polled = poll_until_done(ids[i]);
    EXPECT_EQ(polled.last["error"], "no sound here");
    auto far = poll(ids[i], 100000, 100000);
    ASSERT_TRUE(far.ok());
    EXPECT_EQ((*far)["words"], json::array());
    EXPECT_EQ((*far)["lines"], json::array());
    EXPECT_DOUBLE_EQ((*far)["heard_to"].get<double>(), static_cast<double>(i));
  }
  stop("00000000000000000000000000000000");  // nobody's: nothing happens
  EXPECT_EQ(poll("00000000000000000000000000000000", 0, 0).error(), kSessionGone);
  // The evicted one was told to stop, so nothing of it keeps sending.
  EXPECT_EQ(session(ids[0]), nullptr);
}

}  // namespace
}  // namespace quorvane::live_hear
