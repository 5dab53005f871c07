// A stand-in for the browser bridge's sound of a video: a generated 48 kHz stereo recording (a
// tone whose pitch steps up every second), cut to the stretch each caller asks for and handed over as
// ADTS AAC (what the bridge hands over, encoded with libavcodec's AAC encoder) or as WAV (exact
// sample counts). Answers can be scripted: a delay, an error, bytes that are no sound, a stretch
// other than the one asked. Every range asked is recorded.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/live/session.hpp"

namespace quorvane::test_support {

// Interleaved stereo float samples at 48 kHz as an ADTS AAC stream (AAC LC). The encoder's priming
// (1024 samples of near-silence) comes first when decoded.
std::string adts_aac(const std::vector<float>& stereo, int rate = 48000);
inline constexpr int kAacPriming = 1024;
// Interleaved stereo float samples as a 16-bit PCM WAV file.
std::string wav_file(const std::vector<float>& stereo, int rate = 48000);

class TestSound {
 public:
  static constexpr int kRate = 48000;
  enum class Format { aac, wav };

  // One call as the source saw it.
  struct Asked {
    browser_bridge::Site site;
    std::string clip_id;
    std::vector<std::string> sound;
    double start = 0, end = 0;
    std::chrono::steady_clock::time_point at;
  };

  // How one call is answered; calls take the queued answers in order, then the standing one.
  struct Answer {
    std::chrono::milliseconds delay{0};
    std::optional<std::string> error;           // answered instead of sound
    std::optional<std::string> bytes;           // handed over as they are (e.g. not sound at all)
    std::optional<std::pair<double, double>> cut;  // this stretch instead of the one asked
  };

  // A recording of `seconds` seconds; the video's time line starts with it.
  explicit TestSound(double seconds, Format format = Format::aac);

  // The function to register with live_hear::set_sound_source; it keeps this source's state alive.
  live_hear::SoundSource source() const;

  void set_answer(Answer answer);
  void queue(Answer answer);
  std::vector<Asked> asked() const;

  // The recording's left channel (both channels hold the same signal) from `from` seconds, `count`
  // samples at 48 kHz.
  std::vector<float> recording(double from, std::size_t count) const;
  // The pitch in Hz the recording plays at `second` seconds.
  static double pitch_at(double second);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::test_support
