// Compaction as the speech services receive it: the samples at 16 kHz, and the Ogg Opus file read
// back page by page and decoded by an independent decoder.
#include "src/live/compact.hpp"

#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <numbers>
#include <random>

#include "tests/support/temp_folder.hpp"

// Declared so that run can pass this process's own environment, PATH included, to each program it
// spawns.
extern char** environ;

using namespace quorvane;

namespace {

// The filter written out literally: two trigonometric evaluations per tap, the position in double.
std::vector<float> direct_resampled(const std::vector<float>& x, std::uint32_t rate) {
  // Both early returns mirror the cases the tests expect of compact::resampled: no samples gives
  // no samples, and 16 kHz input comes back as an exact copy.
  if (x.empty()) return {};
  if (rate == 16000) return x;
  // Input samples per output sample. For example, 48 kHz gives 3 and 44.1 kHz gives 2.75625.
  const double step = rate / 16000.0;
  // The cutoff is in cycles per input sample, at 0.94 of the output's half band when downsampling.
  // At 48 kHz it is 1/3 × 0.5 × 0.94 ≈ 0.1567, and for rates at or below 16 kHz the factor is
  // capped at 1.
  const double c = std::min(16000.0 / rate, 1.0) * 0.5 * 0.94;
  // The window's half-width in input samples, so the filter keeps about eight zero crossings of
  // the sinc on each side. At 48 kHz, ceil(8 / 0.3133) = 26.
  const double a = std::ceil(8.0 / (2.0 * c));
  const auto n = static_cast<std::int64_t>(x.size());
  // The output length is rounded down, so a partial last step yields nothing. At 48 kHz, 3 input
  // samples give 1 output and 2 give 0, matching the Lengths cases.
  const auto m = static_cast<std::size_t>(std::floor(static_cast<double>(n) / step));
  std::vector<float> y(m);
  const double pi = std::numbers::pi;
  for (std::size_t i = 0; i < m; ++i) {
    // The output sample's position on the input's time axis, kept in double so that it does not
    // drift over long inputs.
    const double p = static_cast<double>(i) * step;
    const auto e = static_cast<std::int64_t>(std::floor(p));
    double sum = 0;
    // The taps run from e − a + 1 to e + a and are clamped to the input, so near either end the
    // sum simply has fewer terms. This is the run-in that later tests trim away.
    for (std::int64_t k = std::max<std::int64_t>(e - static_cast<std::int64_t>(a) + 1, 0);
         k <= std::min<std::int64_t>(e + static_cast<std::int64_t>(a), n - 1); ++k) {
      const double d = p - static_cast<double>(k);
      // The Hann window is zero at |d| = a, so these taps would add nothing.
      if (std::abs(d) >= a) continue;
      const double t = 2 * c * d;
      // The limit of sin(πt)/(πt) at t = 0 is 1. The check avoids a division by zero when p lands
      // exactly on an input sample.
      const double sinc = t == 0 ? 1.0 : std::sin(pi * t) / (pi * t);
      // This is a Hann-windowed sinc scaled by 2c, so a tone well below the cutoff passes with
      // unit gain.
      sum += x[k] * 2 * c * sinc * 0.5 * (1 + std::cos(pi * d / a));
    }
    y[i] = static_cast<float>(sum);
  }
  return y;
}

// A sine of the given frequency and peak amplitude, sampled at rate.
std::vector<float> tone(double hz, std::uint32_t rate, std::size_t count, double amplitude) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// The level of one frequency in a signal (Goertzel), as an amplitude.
double level_at(const std::vector<float>& x, double hz, std::uint32_t rate) {
  // Goertzel runs a second-order recurrence tuned to one frequency over all samples, then reads
  // the power from the last two states.
  const double w = 2 * std::numbers::pi * hz / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // Scaling by 2/N turns the power into the peak amplitude of a sine at that frequency. For
  // example, a 0.5 amplitude tone reads close to 0.5 when it fits a whole number of cycles.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// Frequency from the rising zero crossings between the first and the last one.
double crossing_frequency(const std::vector<float>& x, std::uint32_t rate) {
  // The first rising crossing is only a reference and is not counted. The rest count whole cycles
  // between the first and last crossing, so the partial cycles at either end do not bias the
  // result.
  std::int64_t first = -1, last = -1, crossings = 0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      if (first < 0) first = static_cast<std::int64_t>(i);
      else ++crossings;
      last = static_cast<std::int64_t>(i);
    }
  }
  // With fewer than two crossings no period can be measured, and the answer is 0.
  if (crossings == 0) return 0;
  // The result is cycles divided by the span in samples, times the rate. For example, 440 cycles
  // over 16,000 samples at 16 kHz give 440 Hz.
  return static_cast<double>(crossings) * rate / static_cast<double>(last - first);
}

// One Ogg page as read back: its stream serial, its begin and end flags, its granule position, and
// the packets that end on it.
struct Page {
  long serial = 0;
  bool bos = false, eos = false;
  std::int64_t granule = 0;
  std::vector<std::string> packets;
};

// Every page of the bytes, checksums verified by libogg, with the packets each one completes.
std::vector<Page> pages_of(const std::string& bytes) {
  // The whole file goes into the sync layer at once, so every page can be cut out in one pass.
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::vector<Page> pages;
  ogg_stream_state stream;
  bool have_stream = false;
  ogg_page page;
  int got;
  // ogg_sync_pageout returns 1 for a page, 0 when it needs more bytes, and a negative value when
  // it skipped bytes to resync. Any value other than 1 fails the test but still lets the loop
  // continue.
  while ((got = ogg_sync_pageout(&sync, &page)) != 0) {
    EXPECT_EQ(got, 1) << "bytes between pages or a bad checksum";
    if (got != 1) continue;
    // The logical stream is set up from the first page's serial. A page with another serial would
    // then fail ogg_stream_pagein and be reported.
    if (!have_stream) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      have_stream = true;
    }
    Page read{ogg_page_serialno(&page), ogg_page_bos(&page) != 0, ogg_page_eos(&page) != 0,
              ogg_page_granulepos(&page), {}};
    EXPECT_EQ(ogg_stream_pagein(&stream, &page), 0);
    ogg_packet packet;
    // Packets are attributed to the page on which they complete. A packet spanning two pages
    // appears only under the second.
    while (ogg_stream_packetout(&stream, &packet) == 1)
      read.packets.emplace_back(reinterpret_cast<const char*>(packet.packet), static_cast<std::size_t>(packet.bytes));
    pages.push_back(std::move(read));
  }
  if (have_stream) ogg_stream_clear(&stream);
  ogg_sync_clear(&sync);
  return pages;
}

// Reads size bytes at offset at as a little-endian unsigned integer, starting from the most
// significant byte.
std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int b = size - 1; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[at + b]);
  return value;
}

// Runs a program (found through PATH) to its end; its exit status.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for args[0]. A spawn failure, a failed wait or death by a signal
  // all give −1, which is distinct from any exit status.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Resampled, TablesEqualTheDirectFormula) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
  // 44,101 and 96,001 Hz have 16,000 phases; the second is past the table cap and goes tap by tap.
  for (std::uint32_t rate : {8000u, 11025u, 22050u, 32000u, 44100u, 44101u, 48000u, 96000u, 96001u}) {
    SCOPED_TRACE(rate);
    // This is 1.2 seconds of white noise, so the whole band, including what the filter removes, is
    // exercised.
    std::vector<float> input(rate + rate / 5);
    for (float& v : input) v = noise(random);
    const auto expected = direct_resampled(input, rate);
    const auto got = compact::resampled(input, rate);
    ASSERT_EQ(got.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(double{got[i]} - expected[i]));
    // The bound is a few float rounding steps of a unit-scale signal. compact::resampled has to
    // match the double-precision direct formula to this level.
    EXPECT_LE(worst, 3e-8);
  }
}

TEST(Resampled, Lengths) {
  struct Case {
    std::uint32_t rate;
    std::size_t in, out;
  } cases[] = {
      {48000, 48000, 16000}, {44100, 44100, 16000}, {48000, 3, 1},      {48000, 2, 0},
      {8000, 8000, 16000},   {22050, 22050, 16000}, {44100, 441000, 160000}, {96000, 0, 0},
      {44101, 44101, 16000}, {16000, 5, 5},         {0, 100, 0},
  };
  // The {0, 100, 0} case checks that a zero rate yields no samples rather than a division fault.
  // The {16000, 5, 5} case checks that 16 kHz passes through as a copy.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.in << " samples");
    EXPECT_EQ(compact::resampled(std::vector<float>(c.in, 0.25f), c.rate).size(), c.out);
  }
}

TEST(Resampled, SixteenKilohertzIsCopied) {
  std::vector<float> input = tone(440, 16000, 1000, 0.8);
  input[3] = 1.5f;  // out of range values pass untouched too
  EXPECT_EQ(compact::resampled(input, 16000), input);
}

// Tones at or below 4 kHz fit well inside the 8 kHz that 16 kHz can represent, so they must
// survive. Those at 12 kHz and above must be filtered out rather than folded back as aliases.
TEST(Resampled, KeepsSpeechAndDropsWhatSixteenKilohertzCannotCarry) {
  struct Case {
    std::uint32_t rate;
    double hz;
    bool kept;
  } cases[] = {
      {48000, 1000, true}, {44100, 3000, true}, {8000, 440, true}, {96000, 4000, true},
      {48000, 12000, false}, {44100, 14000, false}, {96000, 20000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.rate);
    // One second of input at any rate must give exactly 16,000 output samples.
    const auto out = compact::resampled(tone(c.hz, c.rate, c.rate, 0.5), c.rate);
    ASSERT_EQ(out.size(), 16000u);
    // Leave out the filter's run-in at both ends.
    const std::vector<float> middle(out.begin() + 400, out.end() - 400);
    if (c.kept) {
      // The level must stay at 0.5 within 4% and the frequency must stay within 0.2%, so the
      // filter neither attenuates the tone nor shifts its pitch.
      EXPECT_NEAR(level_at(middle, c.hz, 16000), 0.5, 0.02);
      EXPECT_NEAR(crossing_frequency(middle, 16000), c.hz, c.hz * 0.002);
    } else {
      double peak = 0;
      for (float v : middle) peak = std::max(peak, double{std::abs(v)});
      // A peak below 0.005 means the 0.5 tone is down by more than a factor of 100.
      EXPECT_LT(peak, 0.005);
    }
  }
}

TEST(OpusFrom, PagesOfOneSecond) {
  const auto ogg = compact::opus_from(tone(440, 16000, 16000, 0.5));
  ASSERT_TRUE(ogg);
  const auto pages = pages_of(*ogg);
  // The expected pages are the head, the tags, 50 packets filling the first second, and one last
  // packet that carries the rest of the encoder delay.
  ASSERT_EQ(pages.size(), 4u);
  for (const auto& page : pages) EXPECT_EQ(page.serial, 0x51554F52);

  ASSERT_EQ(pages[0].packets.size(), 1u);
  const std::string& head = pages[0].packets[0];
  // The 19-byte head holds the magic, version 1, one channel, the pre-skip, the input rate, a zero
  // output gain and mapping family 0.
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(head.substr(0, 8), "OpusHead");
  EXPECT_EQ(head[8], 1);
  EXPECT_EQ(head[9], 1);
  EXPECT_EQ(le(head, 10, 2), 312u);  // lookahead 104 at 16 kHz, in 48 kHz samples
  EXPECT_EQ(le(head, 12, 4), 16000u);
  EXPECT_EQ(le(head, 16, 2), 0u);
  EXPECT_EQ(head[18], 0);
  EXPECT_TRUE(pages[0].bos);
  EXPECT_EQ(pages[0].granule, 0);

  ASSERT_EQ(pages[1].packets.size(), 1u);
  // The vendor string is length-prefixed with 8 bytes of text and followed by a zero count of user
  // comments.
  EXPECT_EQ(pages[1].packets[0], std::string("OpusTags\x08\0\0\0Quorvane\0\0\0\0", 24));
  EXPECT_FALSE(pages[1].bos);
  EXPECT_EQ(pages[1].granule, 0);

  EXPECT_EQ(pages[2].packets.size(), 50u);
  // 50 packets per 48,000 granule units means each packet covers 960 units, or 20 ms.
  EXPECT_EQ(pages[2].granule, 48000);
  EXPECT_FALSE(pages[2].eos);
  EXPECT_EQ(pages[3].packets.size(), 1u);
  // The end granule is the pre-skip plus the true duration: 312 + 16,000 × 3 = 48,312.
  EXPECT_EQ(pages[3].granule, 48312);
  EXPECT_TRUE(pages[3].eos);
  for (std::size_t i = 0; i + 1 < pages.size(); ++i) EXPECT_FALSE(pages[i].eos);
  for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_FALSE(pages[i].bos);
  for (std::size_t i = 2; i < pages.size(); ++i)
    for (const auto& packet : pages[i].packets) {
      EXPECT_GE(packet.size(), 1u);
      // The loop covers only the audio pages. Each packet must be non-empty and no larger than
      // 1500 bytes.
      EXPECT_LE(packet.size(), 1500u);
    }
}

// Frames are 320 samples at 16 kHz, and the input is extended by 104 samples of lookahead. n = 100
// gives 204 samples, which is one frame, with a granule of 100 × 3 + 312 = 612. n = 15,897 gives
// 16,001 samples, one more than 50 frames hold, so a 51st packet appears with a granule of 15,897
// × 3 + 312 = 48,003.
TEST(OpusFrom, AudioPagesCloseEverySecondAndAtTheEnd) {
  // n samples: then the audio packets on each page and each page's granule position.
  struct Case {
    std::size_t n;
    std::vector<std::size_t> packets;
    std::vector<std::int64_t> granules;
  } cases[] = {
      {0, {1}, {312}},
      {100, {1}, {612}},
      {15896, {50}, {48000}},  // n + 104 fills exactly 50 frames: the fiftieth is also the last
      {15897, {50, 1}, {48000, 48003}},
      {32000, {50, 50, 1}, {48000, 96000, 96312}},
      {160000, {50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 1},
       {48000, 96000, 144000, 192000, 240000, 288000, 336000, 384000, 432000, 480000, 480312}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const auto ogg = compact::opus_from(tone(300, 16000, c.n, 0.3));
    ASSERT_TRUE(ogg);
    const auto pages = pages_of(*ogg);
    // The two header pages come before the audio pages.
    ASSERT_EQ(pages.size(), 2 + c.packets.size());
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      EXPECT_EQ(pages[2 + i].packets.size(), c.packets[i]);
      EXPECT_EQ(pages[2 + i].granule, c.granules[i]);
      // Only the final audio page may carry the end-of-stream flag.
      EXPECT_EQ(pages[2 + i].eos, i + 1 == c.packets.size());
    }
  }
}

TEST(OpusFrom, DecodesBackToTheTone) {
  test_support::TempFolder folder("qv-compact");
  struct Case {
    double hz;
    std::size_t n;
  } cases[] = {{440, 16000}, {1000, 16000 * 7 + 123}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    const auto ogg = compact::opus_from(tone(c.hz, 16000, c.n, 0.5));
    ASSERT_TRUE(ogg);
    // About 3 kB per second of audio at 24 kbit/s.
    EXPECT_LT(ogg->size(), c.n / 16000.0 * 3000 + 2000);
    const auto in = folder.path / "clip.ogg";
    const auto out = folder.path / "clip.f32";
    std::ofstream(in, std::ios::binary) << *ogg;
    // opusdec writes raw 32-bit floats at 48 kHz, so each input sample at 16 kHz becomes three.
    ASSERT_EQ(run({"opusdec", "--quiet", "--float", "--rate", "48000", in.string(), out.string()}), 0);
    const std::string raw = test_support::read_file(out);
    std::vector<float> decoded(raw.size() / sizeof(float));
    std::memcpy(decoded.data(), raw.data(), decoded.size() * sizeof(float));
    // Pre-skip and the end granule leave exactly the input's duration.
    EXPECT_EQ(decoded.size(), c.n * 3);
    // 4800 samples is 0.1 s at 48 kHz, which leaves out the codec's onset and fade at both ends.
    const std::vector<float> middle(decoded.begin() + 4800, decoded.end() - 4800);
    EXPECT_NEAR(crossing_frequency(middle, 48000), c.hz, c.hz * 0.005);
    // The level tolerance is wider here than for the resampler because Opus is lossy.
    EXPECT_NEAR(level_at(middle, c.hz, 48000), 0.5, 0.1);
  }
}

namespace {

// A 16-bit PCM WAV file of interleaved samples.
std::string wav(const std::vector<std::int16_t>& values, std::uint32_t rate, std::uint16_t channels) {
  std::string out;
  // Writes the low bytes value in little-endian order.
  auto put = [&](std::uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>(value >> (8 * b)));
  };
  const auto data = static_cast<std::uint32_t>(values.size() * 2);
  out += "RIFF";
  // The RIFF size counts everything after this field: the 36 header bytes left plus the data.
  put(36 + data, 4);
  out += "WAVEfmt ";
  put(16, 4);
  // Format code 1 is integer PCM. It is followed by the byte rate, the block alignment (2 bytes
  // per channel) and 16 bits per sample.
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * 2, 4);
  put(channels * 2, 2);
  put(16, 2);
  out += "data";
  put(data, 4);
  for (std::int16_t v : values) put(static_cast<std::uint16_t>(v), 2);
  return out;
}

std::vector<std::int16_t> tone16(double hz, std::uint32_t rate, std::size_t count, double amplitude) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * i / rate)));
  return out;
}

// A file ffmpeg makes from its own test sources; the arguments go between the inputs and the output.
std::string made_by_ffmpeg(const test_support::TempFolder& folder, const std::string& name,
                           const std::vector<std::string>& arguments) {
  // -nostdin keeps ffmpeg from waiting on the terminal, and -y overwrites an earlier output of the
  // same name.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back((folder.path / name).string());
  EXPECT_EQ(run(argv), 0) << name;
  return test_support::read_file(folder.path / name);
}

std::vector<float> opus_decoded(const test_support::TempFolder& folder, const std::string& ogg) {
  std::ofstream(folder.path / "out.ogg", std::ios::binary) << ogg;
  EXPECT_EQ(run({"opusdec", "--quiet", "--float", "--rate", "48000", (folder.path / "out.ogg").string(),
                 (folder.path / "out.f32").string()}),
            0);
  const std::string raw = test_support::read_file(folder.path / "out.f32");
  std::vector<float> samples(raw.size() / sizeof(float));
  std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace

TEST(Decoded, SixteenKilohertzMonoComesThroughUnchanged) {
  const auto values = tone16(440, 16000, 16000, 0.5);
  const auto audio = compact::decoded(wav(values, 16000, 1), "wav");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->rate, 16000u);
  ASSERT_EQ(audio->samples.size(), values.size());
  // Each 16-bit value must decode to exactly value / 32768, with no dither or rounding.
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(audio->samples[i], values[i] / 32768.0f) << i;
  EXPECT_EQ(compact::resampled(audio->samples, audio->rate), audio->samples);
}

TEST(Decoded, ChannelsAreAveraged) {
  std::vector<std::int16_t> opposite, tone_left;
  for (std::int16_t v : tone16(300, 44100, 44100, 0.6)) {
    // The two channels cancel exactly when averaged. A tone on one channel over silence averages
    // to half its amplitude, 0.6 / 2 = 0.3.
    opposite.insert(opposite.end(), {v, static_cast<std::int16_t>(-v)});
    tone_left.insert(tone_left.end(), {v, 0});
  }
  // An empty extension still decodes, so the format is recognised from the bytes.
  const auto silent = compact::decoded(wav(opposite, 44100, 2), "");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->rate, 44100u);
  ASSERT_EQ(silent->samples.size(), 44100u);
  for (float v : silent->samples) ASSERT_EQ(v, 0.0f);
  const auto half = compact::decoded(wav(tone_left, 44100, 2), "wav");
  ASSERT_TRUE(half);
  EXPECT_NEAR(level_at(half->samples, 300, 44100), 0.3, 0.01);
}

TEST(Decoded, TenMinutesAtMost) {
  // 4,800,000 samples is exactly 600 s at 8 kHz. One sample more must be refused.
  const std::size_t ten_minutes = 8000 * 600;
  const auto exactly = compact::decoded(wav(tone16(200, 8000, ten_minutes, 0.3), 8000, 1), "wav");
  ASSERT_TRUE(exactly);
  EXPECT_EQ(exactly->samples.size(), ten_minutes);
  EXPECT_FALSE(compact::decoded(wav(tone16(200, 8000, ten_minutes + 1, 0.3), 8000, 1), "wav"));
}

TEST(Decoded, NothingFromWhatIsNotAudio) {
  const std::string head = wav(tone16(200, 8000, 8000, 0.3), 8000, 1);
  struct Case {
    const char* name;
    std::string bytes;
    const char* extension;
  } cases[] = {
      {"empty", "", "wav"},
      {"text", "WEBVTT\n\n00:01.000 --> 00:02.000\nHello\n", "mp3"},
      {"a WAV header without samples", head.substr(0, 44), "wav"},
      {"a cut header", head.substr(0, 20), "wav"},
  };
  // Each case must give no audio, from empty input to a header whose data is absent or cut short.
  for (const auto& c : cases) EXPECT_FALSE(compact::decoded(c.bytes, c.extension)) << c.name;
}

TEST(Decoded, ACutBodyGivesTheAudioUpToTheCut) {
  const auto values = tone16(440, 16000, 16000, 0.5);
  const std::string whole = wav(values, 16000, 1);
  const std::size_t kept = 6000;  // samples left after the cut
  // The 44-byte header followed by 2 bytes per mono sample keeps exactly 6000 whole samples.
  const auto audio = compact::decoded(whole.substr(0, 44 + 2 * kept), "wav");
  ASSERT_TRUE(audio);
  ASSERT_EQ(audio->samples.size(), kept);
  for (std::size_t i = 0; i < kept; ++i) ASSERT_EQ(audio->samples[i], values[i] / 32768.0f) << i;
}

TEST(Decoded, AudioTrackAfterAVideoTrack) {
  test_support::TempFolder folder("qv-compact");
  const std::string movie = made_by_ffmpeg(
      folder, "movie.mkv",
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
       "sine=frequency=440:sample_rate=22050:duration=2", "-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "flac"});
  const auto audio = compact::decoded(movie, "mkv");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->rate, 22050u);
  // The 2048-sample slack allows for the container and FLAC framing around the two seconds.
  EXPECT_NEAR(static_cast<double>(audio->samples.size()), 2 * 22050, 2048);
  EXPECT_NEAR(crossing_frequency(audio->samples, 22050), 440, 1);
}

TEST(OpusOf, ASmallerFileOfTheSameSound) {
  test_support::TempFolder folder("qv-compact");
  // This is 3 s at 48 kHz, which after resampling is 48,000 samples at 16 kHz, decoded back as
  // 144,000 at 48 kHz.
  const auto ogg = compact::opus_of(wav(tone16(700, 48000, 3 * 48000, 0.5), 48000, 1), "wav");
  ASSERT_TRUE(ogg);
  EXPECT_EQ(ogg->substr(0, 4), "OggS");
  const auto samples = opus_decoded(folder, *ogg);
  EXPECT_EQ(samples.size(), 3u * 48000);  // 16,000 samples a second, as 48 kHz
  const std::vector<float> middle(samples.begin() + 4800, samples.end() - 4800);
  EXPECT_NEAR(crossing_frequency(middle, 48000), 700, 3);
  EXPECT_NEAR(level_at(middle, 700, 48000), 0.5, 0.1);
}

TEST(OpusOf, NothingWhenTheSourceIsAlreadySmaller) {
  test_support::TempFolder folder("qv-compact");
  const std::string small = made_by_ffmpeg(
      folder, "small.ogg", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-c:a", "libopus",
                            "-b:a", "6k"});
  ASSERT_FALSE(small.empty());
  // The sound is there: the file decodes, it is only too small to gain from compaction.
  ASSERT_TRUE(compact::decoded(small, "ogg"));
  EXPECT_FALSE(compact::opus_of(small, "ogg"));
  EXPECT_FALSE(compact::opus_of("", "ogg"));
}

TEST(Decoded, NothingPastTheSampleBoundWhateverTheRate) {
  // 590 s of silence at 384 kHz: a 110 KB file that passes the ten-minute rule but would decode to
  // 226,560,000 samples (906 MB).
  test_support::TempFolder folder("qv-compact");
  const std::string flac = made_by_ffmpeg(
      folder, "silence.flac", {"-f", "lavfi", "-i", "anullsrc=r=384000:cl=mono", "-t", "590", "-c:a", "flac"});
  ASSERT_LT(flac.size(), 200'000u);
  EXPECT_FALSE(compact::decoded(flac, "flac"));
  // The same rate for a moment is fine.
  const std::string short_flac = made_by_ffmpeg(
      folder, "short.flac", {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=384000", "-t", "1", "-c:a", "flac"});
  const auto audio = compact::decoded(short_flac, "flac");
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->rate, 384000u);
  // 384,000 / 16,000 = 24 input samples per output sample, so the length divides down by 24.
  EXPECT_EQ(compact::resampled(audio->samples, audio->rate).size(), audio->samples.size() / 24);
}

TEST(Decoded, APlaylistOpensNothingItNames) {
  // A listener on loopback that takes and drops every connection, counting them.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system choose a free port, and getsockname then reads it back for the
  // playlist URL.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  std::atomic<int> connections = 0;
  std::atomic<bool> done = false;
  // The poll timeout of 50 ms lets the thread see done soon after the test sets it, even when no
  // connection ever arrives.
  std::thread taker([&] {
    while (!done) {
      pollfd ready{listener, POLLIN, 0};
      if (poll(&ready, 1, 50) == 1) {
        const int client = accept(listener, nullptr, nullptr);
        if (client >= 0) {
          ++connections;
          close(client);
        }
      }
    }
  });

  // A playable local file of a kind playlists carry (FFmpeg's playlist reader would take it).
  test_support::TempFolder folder("qv-compact");
  const std::string aac = made_by_ffmpeg(
      folder, "speech.aac", {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=2", "-c:a", "aac"});
  // The AAC file itself decodes. A refusal below is therefore about the playlist, not about the
  // referenced file being unplayable.
  ASSERT_TRUE(compact::decoded(aac, "aac"));
  const auto local = folder.path / "speech.aac";

  const std::string port = std::to_string(ntohs(address.sin_port));
  // The entries are an HTTP URL on the counting listener, a bare local path, and a file: URL to
  // the same playable file.
  for (const std::string& entry : {"http://127.0.0.1:" + port + "/segment.wav", local.string(), "file:" + local.string()}) {
    SCOPED_TRACE(entry);
    const std::string playlist =
        "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n" + entry + "\n#EXT-X-ENDLIST\n";
    // The playlist must decode to nothing whether it is named by extension or recognised from the
    // bytes.
    EXPECT_FALSE(compact::decoded(playlist, "m3u8"));
    EXPECT_FALSE(compact::decoded(playlist, ""));
  }
  done = true;
  taker.join();
  close(listener);
  // A zero count means no decode attempt reached the HTTP entry.
  EXPECT_EQ(connections, 0);
}
