/*
 * Generates the test recording and serves it as a scripted sound source. TestSound::recording
 * synthesizes a mono tone whose pitch steps up each whole second. answer_call cuts the asked
 * stretch from it, duplicates it into interleaved stereo, and encodes it with adts_aac or
 * wav_file. The shared State lives behind a shared_ptr that every copy of the source function
 * holds. State records each call and hands out the scripted answers under one mutex, so tests may
 * script and inspect it while calls arrive on other threads.
 */
#include "tests/support/sound_source.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "shell/runtime.hpp"

namespace quorvane::test_support {

namespace {

// Returns the position of `rate` in the 13-entry table, e.g. 48000 gives 3. Any rate not in the
// table, such as 22000, throws instead of writing a wrong header.
int frequency_index(int rate) {
  static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  for (int i = 0; i < 13; ++i)
    if (rates[i] == rate) return i;
  throw std::invalid_argument("no ADTS index for this rate");
}

// Writes one 7-byte header and then the packet's bytes. The header's frame length counts the
// header too.
void append_adts(std::string& out, const AVPacket& packet, int rate) {
  const std::size_t length = static_cast<std::size_t>(packet.size) + 7;
  const int profile = 1;  // AAC LC, object type 2
  const int index = frequency_index(rate);
  const int channels = 2;
  unsigned char head[7];
  head[0] = 0xFF;
  head[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  head[2] = static_cast<unsigned char>((profile << 6) | (index << 2) | (channels >> 2));
  head[3] = static_cast<unsigned char>(((channels & 3) << 6) | ((length >> 11) & 0x3));
  head[4] = static_cast<unsigned char>((length >> 3) & 0xFF);
  head[5] = static_cast<unsigned char>(((length & 7) << 5) | 0x1F);
  head[6] = 0xFC;
  out.append(reinterpret_cast<const char*>(head), 7);
  out.append(reinterpret_cast<const char*>(packet.data), static_cast<std::size_t>(packet.size));
}

// Little-endian, as the RIFF header and PCM samples need: 0x1234 is written as 0x34 then 0x12.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

}  // namespace

// Feeds the encoder planar float frames of its own frame_size, then flushes it. Each packet the
// encoder hands back becomes one ADTS frame, in order. Only the first two channels exist, so the
// input must be interleaved left/right pairs.
std::string adts_aac(const std::vector<float>& stereo, int rate) {
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) throw std::runtime_error("libavcodec has no AAC encoder");
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = rate;
  // Two channels, to match the two planes filled below and the channel count hard-coded in
  // append_adts.
  av_channel_layout_default(&context->ch_layout, 2);
  context->bit_rate = 128000;
  if (avcodec_open2(context, codec, nullptr) < 0) {
    avcodec_free_context(&context);
    throw std::runtime_error("the AAC encoder does not open");
  }
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::string out;
  // Takes every packet ready so far. It stops once avcodec_receive_packet reports that it needs
  // more input or is drained.
  auto drain = [&] {
    while (avcodec_receive_packet(context, packet) == 0) {
      append_adts(out, *packet, rate);
      av_packet_unref(packet);
    }
  };
  // An odd trailing float, a left sample with no right, is dropped.
  const std::size_t frames = stereo.size() / 2;
  const std::size_t step = static_cast<std::size_t>(context->frame_size);
  for (std::size_t at = 0; at < frames; at += step) {
    // The last frame may be shorter. Example: 2500 frames with a step of 1024 give frames of 1024,
    // 1024 and 452.
    const std::size_t count = std::min(step, frames - at);
    frame->nb_samples = static_cast<int>(count);
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = rate;
    // av_frame_unref at the end of each pass clears the frame's layout and buffers, so they are
    // set again every time.
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("no frame buffer");
    for (int channel = 0; channel < 2; ++channel) {
      auto* plane = reinterpret_cast<float*>(frame->data[channel]);
      // De-interleaves: left samples go to plane 0 and right samples to plane 1.
      for (std::size_t i = 0; i < count; ++i) plane[i] = stereo[2 * (at + i) + static_cast<std::size_t>(channel)];
    }
    if (avcodec_send_frame(context, frame) < 0) throw std::runtime_error("the AAC encoder refused a frame");
    av_frame_unref(frame);
    drain();
  }
  // A null frame puts the encoder into flush mode. The drain after it collects the packets it
  // still holds.
  avcodec_send_frame(context, nullptr);
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&context);
  return out;
}

// The header is 44 bytes: the RIFF size of 36 plus the data size, a 16-byte fmt chunk of 2-channel
// 16-bit PCM at `rate`, then the data chunk.
std::string wav_file(const std::vector<float>& stereo, int rate) {
  // Each float becomes two bytes, so 1000 interleaved floats make 2000 data bytes.
  const std::uint32_t data = static_cast<std::uint32_t>(stereo.size() * 2);
  std::string out = "RIFF";
  put32(out, 36 + data);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 2);
  put32(out, static_cast<std::uint32_t>(rate));
  // Byte rate: 2 channels times 2 bytes, so 48000 Hz gives 192000 bytes per second. The next
  // line's block align of 4 is one stereo frame.
  put32(out, static_cast<std::uint32_t>(rate) * 4);
  put16(out, 4);
  put16(out, 16);
  out += "data";
  put32(out, data);
  for (float x : stereo) {
    // Clamped first, so out-of-range samples saturate rather than wrap. Example: 0.5 gives
    // 16383.5, which lround makes 16384, and -1.0 gives -32767.
    const double v = std::clamp(static_cast<double>(x), -1.0, 1.0) * 32767.0;
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v))));
  }
  return out;
}

// Shared by the TestSound and every source function made from it. The mutex guards `asked`,
// `queued` and `standing`.
struct TestSound::State {
  double seconds = 0;
  Format format = Format::aac;
  mutable std::mutex mutex;
  std::vector<Asked> asked;
  std::deque<Answer> queued;
  Answer standing;

  // Records the call before choosing the answer, so even a call that will fail shows up in
  // asked(). Queued answers are used up in order and the standing answer is copied each time.
  Answer next(Asked call) {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(call));
    if (queued.empty()) return standing;
    Answer answer = std::move(queued.front());
    queued.pop_front();
    return answer;
  }
};

// Negative times count as second 0. Example: 2.7 s gives 300 + 50 × 2 = 400 Hz.
double TestSound::pitch_at(double second) { return 300.0 + 50.0 * std::floor(std::max(second, 0.0)); }

// Amplitude 0.5, sampled at kRate from `from` seconds on.
std::vector<float> TestSound::recording(double from, std::size_t count) const {
  std::vector<float> out(count);
  // Phase kept continuous across the pitch steps: the phase at t is the integral of the pitch.
  for (std::size_t i = 0; i < count; ++i) {
    const double t = from + static_cast<double>(i) / kRate;
    const double whole = std::floor(std::max(t, 0.0));
    // Sum over the whole seconds before t of each second's pitch, plus the current second's part.
    const double before = 300.0 * whole + 50.0 * whole * (whole - 1.0) / 2.0;
    const double phase = before + pitch_at(t) * (t - whole);
    out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * phase));
  }
  return out;
}

// Copies of this object share state_, so scripting one copy changes what every source made from it
// answers.
TestSound::TestSound(double seconds, Format format) : state_(std::make_shared<State>()) {
  state_->seconds = seconds;
  state_->format = format;
}

void TestSound::set_answer(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->standing = std::move(answer);
}

void TestSound::queue(Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(answer));
}

std::vector<TestSound::Asked> TestSound::asked() const {
  std::lock_guard lock(state_->mutex);
  return state_->asked;
}

namespace {

// The answer to one call; everything it needs is passed by value, so it outlives the caller's copy of
// the function.
live_hear::Task<Result<live_hear::StretchSound>> answer_call(std::shared_ptr<TestSound::State> state, TestSound self,
                                                             TestSound::Answer answer, double start, double end);

}  // namespace

// The returned function holds its own state pointer and a copy of this object, so it still works
// after the TestSound that made it is gone.
live_hear::SoundSource TestSound::source() const {
  auto state = state_;
  TestSound self = *this;
  return [state, self](browser_bridge::Site site, std::string clip_id, std::vector<std::string> sound, double start,
                       double end) {
    // The time is taken when the call is made, before any scripted delay, so tests can see when
    // each request arrived.
    Answer answer = state->next(Asked{site, clip_id, sound, start, end, std::chrono::steady_clock::now()});
    return answer_call(state, self, std::move(answer), start, end);
  };
}

namespace {

// Answers in a fixed order: first the delay, then error, then bytes, then audio. Example: an
// answer with both error and bytes set yields the error. Scripted bytes are returned with the
// asked start, unchanged.
live_hear::Task<Result<live_hear::StretchSound>> answer_call(std::shared_ptr<TestSound::State> state, TestSound self,
                                                             TestSound::Answer answer, double start, double end) {
  using Format = TestSound::Format;
  constexpr int kRate = TestSound::kRate;
  if (answer.delay.count() > 0) {
    // Waits on the coroutine's own executor, so a delayed answer does not block the thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, answer.delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  if (answer.error) co_return fail(*answer.error);
  if (answer.bytes) co_return live_hear::StretchSound{*answer.bytes, start};
  // A scripted cut replaces the asked stretch but is still clamped to the recording like any
  // other.
  auto [from, to] = answer.cut.value_or(std::pair<double, double>(start, end));
  const double total = state->seconds;
  from = std::clamp(from, 0.0, total);
  // A stretch past the end or reversed shrinks to nothing. Example: with 5 s recorded, asking for
  // 6 to 7 gives from = to = 5, which means zero samples.
  to = std::clamp(to, from, total);
  // Rounds outward to whole samples. Example: 0.5 to 1.0 s gives samples 24000 to 48000.
  const auto first = static_cast<std::size_t>(std::floor(from * kRate));
  const auto last = static_cast<std::size_t>(std::ceil(to * kRate));
  const Format format = state->format;
  // Captures only values, so the encoding does not touch State while it runs.
  auto cut = [self, first, last, format]() -> live_hear::StretchSound {
    auto mono = self.recording(static_cast<double>(first) / kRate, last - first);
    std::vector<float> stereo(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    const double begins = static_cast<double>(first) / kRate;
    // WAV starts exactly at the first sample's time. AAC, on the next line, is reported 1024/48000
    // ≈ 0.0213 s earlier.
    if (format == Format::wav) return {wav_file(stereo), begins};
    // The decoder gives the encoder's priming first: the audio seems to begin that much earlier.
    return {adts_aac(stereo), begins - static_cast<double>(kAacPriming) / kRate};
  };
  // The encoding is handed to runtime::blocking, and its result is awaited as the answer.
  co_return co_await runtime::blocking(std::move(cut));
}

}  // namespace

}  // namespace quorvane::test_support
