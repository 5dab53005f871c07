// Media files as compaction decodes them: `compact::decoded` over the bytes, then, for results short
// enough to keep a run quick, `compact::resampled` and the Ogg Opus encode of the result.
//
// The first byte chooses the extension hint (its value modulo the size of kHints); the rest is the
// file. Inputs over kMaxInput bytes are passed over: a few hundred KB of a well-compressed file can
// already decode to the ten-minute bound, and larger ones only slow the run down.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz_support.hpp"
#include "src/live/compact.hpp"

namespace compact = quorvane::compact;

namespace {

constexpr std::string_view kHints[] = {"", "aac", "m4a", "mp3", "wav", "flac", "ogg", "webm"};
constexpr std::size_t kMaxInput = 256 * 1024;
// Resampling and encoding are checked on results of up to this many samples (ten seconds at 48 kHz).
constexpr std::size_t kMaxChecked = 480'000;

std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int b = 3; b >= 0; --b) value = value << 8 | static_cast<unsigned char>(bytes[at + b]);
  return value;
}

// The Ogg Opus form of `n` samples: two header pages, the first starting with OpusHead for one channel
// at 16 kHz, and an end-of-stream page whose granule position counts every sample.
void check_ogg(const std::string& ogg, std::size_t n) {
  FUZZ_CHECK(ogg.size() >= 28 + 19);
  FUZZ_CHECK(ogg.compare(0, 4, "OggS") == 0);
  FUZZ_CHECK(le32(ogg, 14) == compact::kSerial);
  const auto head = ogg.find("OpusHead");
  FUZZ_CHECK(head != std::string::npos && head + 19 <= ogg.size());
  FUZZ_CHECK(ogg[head + 9] == 1);
  FUZZ_CHECK(le32(ogg, head + 12) == compact::kRate);
  // The last page: marked as the end of the stream, its granule at least 3 × n (the lookahead adds).
  const auto last = ogg.rfind("OggS");
  FUZZ_CHECK(last != std::string::npos && last + 27 <= ogg.size());
  FUZZ_CHECK((static_cast<unsigned char>(ogg[last + 5]) & 0x04) != 0);
  const std::uint64_t granule = le32(ogg, last + 6) | static_cast<std::uint64_t>(le32(ogg, last + 10)) << 32;
  FUZZ_CHECK(granule >= 3 * static_cast<std::uint64_t>(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  if (size > kMaxInput + 1) return 0;
  const std::string_view hint = kHints[in.byte() % std::size(kHints)];
  const std::string_view bytes = in.rest();

  const auto audio = compact::decoded(bytes, hint);
  if (!audio) return 0;
  FUZZ_CHECK(!audio->samples.empty());
  FUZZ_CHECK(audio->rate > 0);
  FUZZ_CHECK(audio->samples.size() <= compact::kMaxSamples);
  FUZZ_CHECK(audio->samples.size() <= static_cast<std::uint64_t>(audio->rate) * compact::kMaxSeconds);
  if (audio->samples.size() > kMaxChecked) return 0;

  const auto out = compact::resampled(audio->samples, audio->rate);
  const std::uint64_t expected =
      audio->rate == compact::kRate ? audio->samples.size()
                                    : audio->samples.size() * std::uint64_t{compact::kRate} / audio->rate;
  FUZZ_CHECK(out.size() == expected);
  if (audio->rate == compact::kRate) FUZZ_CHECK(std::memcmp(out.data(), audio->samples.data(), out.size() * 4) == 0);
  if (out.size() > kMaxChecked / 3) return 0;
  // Decoders give what the file holds, NaN and infinities of a float WAV included: the encoder
  // must take those too.
  const auto ogg = compact::opus_from(out);
  FUZZ_CHECK(ogg.has_value());
  check_ogg(*ogg, out.size());
  return 0;
}
