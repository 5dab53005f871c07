/*
 * Exercises the audio recording engine one stage at a time: sample-count rounding, configuration
 * checks, error texts, mic/system mixing, gain, WAV encoding, timestamp text, segment cutting, the
 * energy gate, device-format conversion, ring overflow and resampling. The last tests start the
 * engine against a sound server run for the test. Through the frames tap they check that a fed
 * tone arrives at 16 kHz at its level, that no server means no device, and that an unplugged
 * microphone ends the recording.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "sonvek/capture.hpp"
#include "sonvek/recording.hpp"
#include "sonvek/resample.hpp"
#include "sonvek/segment.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/wait.hpp"

using namespace quorvane;
using namespace quorvane::sonvek;
using namespace std::chrono;

// Worked values: 93750 ns at 16000 Hz is 1.5 samples and rounds up to 2. 31249 ns is just under
// half a sample and gives 0, while 31250 ns is exactly half and gives 1.
TEST(Config, DurationsInSamplesRoundHalfAwayFromZero) {
  struct Case {
    nanoseconds d;
    std::uint32_t rate;
    std::uint64_t samples;
  } cases[] = {{seconds(30), 16000, 480000}, {nanoseconds(93750), 16000, 2} /* 1.5 samples */, {nanoseconds(0), 16000, 0},
               {nanoseconds(31249), 16000, 0}, {nanoseconds(31250), 16000, 1}};
  for (auto& c : cases) EXPECT_EQ(duration_samples(c.d, c.rate), c.samples) << c.d.count();
}

// With both fields invalid, only the sample_rate message is reported, so sample_rate is checked
// first. A 10 ns segment is under one sample at 16 kHz and still counts as not above zero.
TEST(Config, ValidationOrderAndTexts) {
  config::Config c;
  c.sample_rate = 0;
  c.segment = nanoseconds(0);
  auto e = config::validate(c);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "invalid configuration: sample_rate must be > 0");
  c.sample_rate = 16000;
  c.segment = nanoseconds(10);
  EXPECT_EQ(config::validate(c)->message(), "invalid configuration: segment must be > 0");
  auto started = start_inner(c, {}, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error->kind, error::Kind::InvalidConfig);
}

TEST(Errors, DisplayTexts) {
  using error::Kind;
  struct Case {
    Kind kind;
    std::string detail, text;
  } cases[] = {{Kind::NoDevice, "microphone", "no microphone device available"},
               {Kind::Device, "mic config: x", "audio device error: mic config: x"},
               {Kind::BuildStream, "unsupported sample format I24", "could not build audio stream: unsupported sample format I24"},
               {Kind::DeviceLost, "[mic] gone", "audio device lost during recording: [mic] gone"},
               {Kind::Resample, "48000->0: x", "resampler error: 48000->0: x"},
               {Kind::WorkerPanicked, "", "recording worker thread panicked (the handler likely panicked)"},
               {Kind::StartTimeout, "", "timed out starting audio capture"},
               {Kind::Io, "e", "io error: e"}};
  for (auto& c : cases) EXPECT_EQ((error::Error{c.kind, c.detail}.message()), c.text);
}

// The microphone block sets the output length. The first call sums 300 samples to 0.75, and the
// last 20 are the microphone alone. In the second call 320 of the 340 system samples are mixed and
// the other 20 carry over in pending.
TEST(Mixing, MicDecidesLengthAndSystemCarriesOver) {
  std::vector<float> mic(320, 0.25f), sys(300, 0.5f), pending, out;
  recording_thread::mix_into(mic, sys, pending, out, 16000);
  ASSERT_EQ(out.size(), 320u);
  EXPECT_FLOAT_EQ(out[299], 0.75f);
  EXPECT_FLOAT_EQ(out[300], 0.25f);  // the microphone alone
  EXPECT_TRUE(pending.empty());
  std::vector<float> sys2(340, 0.5f);
  recording_thread::mix_into(mic, sys2, pending, out, 16000);
  EXPECT_FLOAT_EQ(out[0], 0.75f);
  EXPECT_EQ(pending.size(), 20u);
  // Clamped, and the excess beyond the bound dropped oldest first.
  std::vector<float> loud(10, 0.9f), lots(100, 0.9f);
  // The 20 carried samples plus the 90 system samples left after mixing 10 make 110, against a
  // bound of 50. So 60 oldest samples are dropped and that count is returned. The first output,
  // 0.9 plus a carried sample, goes above 1 and is clamped.
  EXPECT_EQ(recording_thread::mix_into(loud, lots, pending, out, 50), 20u + 90u - 50u);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_EQ(pending.size(), 50u);
}

// A gain of exactly 1, and one a float step above it, leave 1.2 as it is. Any other gain scales
// and then clamps to [-1, 1]. clamp_gain holds the gain itself within [0, 8].
TEST(Gains, UnityLeavesSamplesAloneOthersClamp) {
  struct Case {
    float gain, in, out;
  } cases[] = {{1.0f, 1.2f, 1.2f}, {2.0f, 0.7f, 1.0f}, {2.0f, -0.7f, -1.0f}, {0.5f, 0.5f, 0.25f}, {1.0000001f, 1.2f, 1.2f}};
  for (auto& c : cases) {
    std::vector<float> b{c.in};
    recording_thread::scale_in_place(b, c.gain);
    EXPECT_FLOAT_EQ(b[0], c.out) << c.gain;
  }
  EXPECT_EQ(recording_thread::clamp_gain(9.0f), 8.0f);
  EXPECT_EQ(recording_thread::clamp_gain(-1.0f), 0.0f);
}

// Three samples give 6 data bytes after the 44-byte header. The RIFF size is 36 plus the data
// size, and the byte rate is 16000 × 2 bytes. ±1.5 is clamped to ±32767, and 0.5 gives 16383, so
// the product 16383.5 is not rounded up.
TEST(Segments, WavBytes) {
  auto wav = encode::encode({1.5f, -1.5f, 0.5f}, 16000, 1);
  ASSERT_EQ(wav.size(), 44u + 6);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  auto u32 = [&](int at) { return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | wav[at + 3] << 24; };
  auto i16 = [&](int at) { return static_cast<std::int16_t>(wav[at] | wav[at + 1] << 8); };
  EXPECT_EQ(u32(4), 36 + 6);
  EXPECT_EQ(u32(24), 16000);
  EXPECT_EQ(u32(28), 32000);
  EXPECT_EQ(u32(40), 6);
  EXPECT_EQ(i16(44), 32767);
  EXPECT_EQ(i16(46), -32767);
  EXPECT_EQ(i16(48), 16383);
  // 30 s at 16 kHz is 480000 samples, so 960000 data bytes, a 960044-byte file and a RIFF size of
  // 960036.
  std::vector<float> thirty(480000);
  auto big = encode::encode(thirty, 16000, 1);
  EXPECT_EQ(big.size(), 960044u);
  EXPECT_EQ(static_cast<std::uint32_t>(big[4] | big[5] << 8 | big[6] << 16 | big[7] << 24), 960036u);
}

// Times before the epoch clamp to the epoch. Fractions are cut down to milliseconds, not rounded,
// so .9999 shows as .999; the third case also checks a leap day.
TEST(Segments, TimeTexts) {
  auto at = [](double s) { return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(s))); };
  EXPECT_EQ(segment::iso8601_utc(at(1700000000.5)), "2023-11-14T22:13:20.500Z");
  EXPECT_EQ(segment::iso8601_utc(at(-5)), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(segment::iso8601_utc(at(951782400.9999)), "2000-02-29T00:00:00.999Z");
}

// Track 2 is labelled "system". At 16 kHz a 30 s segment is 480000 samples, so 1000000 samples cut
// two segments and leave 40000 buffered. The first finish sends those as the final segment.
TEST(Segments, CuttingAndFinalSegments) {
  config::Config c;
  c.segment = seconds(30);
  recording_thread::TrackPipeline pipe(2, c);
  std::vector<Segment> got;
  SegmentHandler keep = [&](Segment s) { got.push_back(std::move(s)); };
  std::vector<float> block(1000000, 0.1f);
  pipe.push(block.data(), block.size(), system_clock::now(), false, keep);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(pipe.buffer.size(), 40000u);
  EXPECT_EQ(got[0].track, "system");
  pipe.finish(system_clock::now(), keep);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[2].final);
  pipe.finish(system_clock::now(), keep);  // nothing left: no empty final segment
  EXPECT_EQ(got.size(), 3u);
}

// A frame is 320 samples, 20 ms at 16 kHz. Loud frames are 0.02 and quiet ones 0.005, on either
// side of the gate. Three loud frames of ten fall short of the 0.5 share, five reach it, and an
// empty segment is never active.
TEST(Segments, EnergyGate) {
  config::EnergyGate gate{-40.0f, 0.5f};
  vad::EnergyGate g(16000, gate);
  EXPECT_EQ(g.frame_len, 320u);
  auto segment = [](int loud) {
    std::vector<float> s;
    for (int f = 0; f < 10; ++f) s.insert(s.end(), 320, f < loud ? 0.02f : 0.005f);
    return s;
  };
  EXPECT_FALSE(g.is_active(segment(3)));
  EXPECT_TRUE(g.is_active(segment(5)));
  EXPECT_FALSE(g.is_active({}));
}

// The size is given in bytes. Stereo frames (0.5, -0.5) and (0.25, 0.25) average to 0 and 0.25.
// The unsigned form is offset, so 0 maps to -1 and 32768 to 0.
TEST(DeviceSide, Conversions) {
  std::vector<float> mono;
  float stereo[] = {0.5f, -0.5f, 0.25f, 0.25f};
  capture::downmix(stereo, sizeof stereo, audio_io::SampleFormat::F32, 2, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.0f, 0.25f}));
  EXPECT_EQ(capture::from_s16(-32768), -1.0f);
  EXPECT_EQ(capture::from_u16(0), -1.0f);
  EXPECT_EQ(capture::from_u16(32768), 0.0f);
  EXPECT_EQ(capture::from_s32(INT32_MIN), -1.0f);
  EXPECT_EQ(capture::from_f64(0.5), 0.5f);
  mono.clear();
  std::int16_t odd[] = {16384, 16384, 16384};  // a short last frame still divides by the channel count
  capture::downmix(odd, sizeof odd, audio_io::SampleFormat::S16, 2, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.5f, 0.25f}));
}

// One sample more than the ring holds is fed at once. Exactly one is dropped and counted instead
// of blocking the device callback.
TEST(DeviceSide, FullRingDropsAndCounts) {
  capture::Feed feed{std::make_shared<capture::Ring>(capture::kRingCapacity), {}, audio_io::SampleFormat::F32, 1,
                     std::make_shared<std::atomic<std::uint64_t>>(0)};
  std::vector<float> lots(capture::kRingCapacity + 1, 0.1f);
  feed(lots.data(), lots.size() * sizeof(float));
  EXPECT_EQ(feed.dropped->load(), 1u);
}

// Equal rates copy the input through, and flush adds nothing after the three samples.
TEST(Resampler, PassThroughWhenRatesMatch) {
  auto r = resample::StreamResampler::create(16000, 16000);
  ASSERT_TRUE(r);
  std::vector<float> in{0.1f, 0.2f, 0.3f}, out;
  ASSERT_TRUE(r->process(in, out));
  EXPECT_EQ(out, in);
  ASSERT_TRUE(r->flush(out));
  EXPECT_EQ(out.size(), 3u);
}

// At 48 kHz to 16 kHz input is taken in chunks of 1024. So 1000 samples give no output yet and
// stay pending, and flush pads them to a whole chunk.
TEST(Resampler, ChunksOf1024AndFlushPadding) {
  auto r = resample::StreamResampler::create(48000, 16000);
  ASSERT_TRUE(r);
  std::vector<float> in(1000, 0.1f), out;
  ASSERT_TRUE(r->process(in, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r->pending(), 1000u);
  ASSERT_TRUE(r->flush(out));
  auto direct = resample::FftResampler::create(48000, 16000);
  std::vector<float> chunk(1024, 0.0f), reference;
  (*direct)->process_chunk(chunk.data(), reference);
  EXPECT_EQ(out.size(), reference.size());  // the whole output of one padded chunk
  EXPECT_EQ(r->pending(), 0u);
  // A zero target rate fails at creation with an error prefixed by the rate pair.
  EXPECT_FALSE(resample::StreamResampler::create(48000, 0));
  EXPECT_EQ(resample::StreamResampler::create(48000, 0).error().rfind("48000->0: ", 0), 0u);
}

TEST(Resampler, KeepsATonesLevelAndRemovesWhatCannotBeRepresented) {
  struct Case {
    std::uint32_t from, to;
  } cases[] = {{48000, 16000}, {96000, 16000}, {44100, 16000}, {22050, 16000}, {8000, 16000}};
  for (auto& c : cases) {
    auto r = resample::StreamResampler::create(c.from, c.to);
    ASSERT_TRUE(r);
    // Two seconds of a 1 kHz tone. When downsampling, a second tone at 0.45 of the input rate
    // (capped at 48 kHz) is added, which is above the 8 kHz limit of the output.
    auto in = test::sine(1000, c.from, c.from * 2);
    auto high = test::sine(std::min(c.from, 48000u) * 0.45, c.from, c.from * 2);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += c.from > c.to ? high[i] : 0.0f;
    std::vector<float> out;
    ASSERT_TRUE(r->process(in, out));
    // About two seconds of output are expected, within one chunk's delay plus some margin.
    EXPECT_NEAR(static_cast<double>(out.size()), 2.0 * c.to, 1024.0 * c.to / c.from + 600);
    // Only the middle half is measured, so the filter's start-up and the unflushed tail are left
    // out.
    std::vector<float> steady(out.begin() + out.size() / 4, out.end() - out.size() / 4);
    EXPECT_NEAR(test::tone_level(steady, 1000, c.to), 0.5, 0.03) << c.from;
    double total = 0;
    for (float s : steady) total += s * s;
    // An RMS equal to that of the 0.5 tone alone shows the high tone was filtered, not folded back
    // into the band.
    EXPECT_NEAR(std::sqrt(total / steady.size()), 0.5 / std::sqrt(2.0), 0.03) << "aliases left, " << c.from;
  }
}

// Uses a private sound server whose default microphone plays a 440 Hz tone. Frames from the tap
// are collected under the mutex and the waiting loop below is woken.
TEST(Engine, RecordsTheDefaultMicrophoneAt16kHz) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test::MicFeed mic(server, 440);
  config::Config c;
  c.source = SourceMode::Microphone;
  std::vector<float> got;
  std::mutex m;
  std::condition_variable enough;
  auto started = start_inner(c, {}, [&](const tap::Frames& f) {
    EXPECT_EQ(f.sample_rate, 16000u);
    std::lock_guard lock(m);
    got.insert(got.end(), f.samples.begin(), f.samples.end());
    enough.notify_all();
  });
  ASSERT_TRUE(started.ok()) << started.error->message();
  // The first half second that carries the tone as it is fed (0.5 ± 0.1) is measured: the first
  // moments of a new stream may be lost, so nothing is measured at a guessed moment.
  std::vector<float> heard;
  {
    std::unique_lock lock(m);
    auto deadline = steady_clock::now() + test::kDeadline;
    // Each pass waits for an 8000-sample window (half a second) starting 1600 samples (0.1 s)
    // after the last. It stops at the first window whose tone level is within 0.1 of 0.5, or at
    // the deadline.
    for (std::size_t from = 0; steady_clock::now() < deadline; from += 1600) {
      if (!enough.wait_for(lock, test::kDeadline, [&] { return got.size() >= from + 8000; })) break;
      heard.assign(got.begin() + static_cast<std::ptrdiff_t>(from), got.begin() + static_cast<std::ptrdiff_t>(from + 8000));
      if (std::abs(test::tone_level(heard, 440, 16000) - 0.5) <= 0.1) break;
    }
  }
  auto recording = std::move(*started.value);
  // stop returns an error only on failure, so an empty result means a clean stop.
  EXPECT_FALSE(recording->stop());
  EXPECT_FALSE(recording->is_running());
  ASSERT_EQ(heard.size(), 8000u) << "the recording stopped delivering";
  EXPECT_NEAR(test::tone_level(heard, 440, 16000), 0.5, 0.1);
}

// Points the sound client at a socket path that does not exist inside a fresh temp folder and
// turns off autospawn. Resetting the shared connection makes the next start read these variables.
TEST(Engine, NoSoundServerMeansNoDevice) {
  char folder[] = "/tmp/quorvane-nopulse.XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  ::setenv("PULSE_SERVER", (std::string("unix:") + folder + "/none").c_str(), 1);
  ::setenv("PULSE_AUTOSPAWN", "no", 1);
  audio_io::Pulse::reset_shared();
  config::Config c;
  auto started = start_inner(c, {}, {});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error->message(), "no microphone device available");
  // The default source is the microphone. System mode names the output device in its message
  // instead.
  c.source = SourceMode::System;
  EXPECT_EQ(start_inner(c, {}, {}).error->message(), "no system audio (output device) device available");
  ::rmdir(folder);
}

// After the fed microphone is unplugged, the recording must stop by itself. Its stop result
// carries DeviceLost, with the text tagged by the "[mic]" track.
TEST(Engine, AnUnpluggedMicrophoneEndsTheRecordingWithDeviceLost) {
  test::PulseServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  test::MicFeed mic(server, 440);
  config::Config c;
  auto started = start_inner(c, {}, {});
  ASSERT_TRUE(started.ok());
  auto recording = std::move(*started.value);
  mic.unplug();
  ASSERT_TRUE(test::eventually([&] { return !recording->is_running(); })) << "still recording from an unplugged microphone";
  auto error = recording->stop();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, error::Kind::DeviceLost);
  EXPECT_EQ(error->message().rfind("audio device lost during recording: [mic] ", 0), 0u) << error->message();
}
