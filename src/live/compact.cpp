#include "src/live/compact.hpp"

#include <ogg/ogg.h>
#include <opus/opus.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <numeric>

#include "base/media.hpp"

namespace quorvane::compact {

namespace {

// The filter for one input rate, everything in input samples.
struct Filter {
  double step = 0;    // input samples per output sample
  double cutoff = 0;  // cycles per input sample
  std::int64_t half = 0;

  explicit Filter(std::uint32_t rate)
      : step(static_cast<double>(rate) / kRate),
        cutoff(std::min(static_cast<double>(kRate) / rate, 1.0) * 0.5 * 0.94),
        half(static_cast<std::int64_t>(std::ceil(8.0 / (2.0 * cutoff)))) {}

  // The weight of an input sample at distance d from the output's position.
  double weight(double d) const {
    if (std::abs(d) >= static_cast<double>(half)) return 0.0;
    const double t = 2.0 * cutoff * d;
    const double sinc = t == 0.0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    return 2.0 * cutoff * sinc * 0.5 * (1.0 + std::cos(std::numbers::pi * d / static_cast<double>(half)));
  }
};

// One trigonometric pair per tap; for ratios whose phase table would be too large to pay off.
void resample_direct(std::span<const float> x, const Filter& f, std::span<float> y) {
  const auto n = static_cast<std::int64_t>(x.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const double p = static_cast<double>(i) * f.step;
    const auto e = static_cast<std::int64_t>(std::floor(p));
    const std::int64_t lo = std::max<std::int64_t>(e - f.half + 1, 0);
    const std::int64_t hi = std::min<std::int64_t>(e + f.half, n - 1);
    double sum = 0.0;
    for (std::int64_t k = lo; k <= hi; ++k) sum += static_cast<double>(x[k]) * f.weight(p - static_cast<double>(k));
    y[i] = static_cast<float>(sum);
  }
}

// The ratio rate / 16000 as P / Q in lowest terms: output i sits at input i·P/Q, whose fraction is one
// of Q phases, so the 2a weights of each phase are computed once. Output i's taps start at input
// floor(i·P/Q) − a + 1; tap j lies at distance a − 1 − j + phase/Q.
void resample_table(std::span<const float> x, const Filter& f, std::uint64_t p_num, std::uint64_t q_den,
                    std::span<float> y) {
  const std::int64_t a = f.half;
  const auto taps = static_cast<std::size_t>(2 * a);
  std::vector<double> table(q_den * taps);
  for (std::uint64_t phase = 0; phase < q_den; ++phase) {
    for (std::size_t j = 0; j < taps; ++j) {
      const auto whole = static_cast<std::int64_t>(a - 1 - static_cast<std::int64_t>(j));
      const double d = static_cast<double>(whole * static_cast<std::int64_t>(q_den) + static_cast<std::int64_t>(phase)) /
                       static_cast<double>(q_den);
      table[phase * taps + j] = f.weight(d);
    }
  }
  const auto n = static_cast<std::int64_t>(x.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::uint64_t position = i * p_num;
    const auto e = static_cast<std::int64_t>(position / q_den);
    const double* w = &table[(position % q_den) * taps];
    const std::int64_t first = e - a + 1;
    const std::int64_t jlo = std::max<std::int64_t>(0, -first);
    const std::int64_t jhi = std::min<std::int64_t>(static_cast<std::int64_t>(taps), n - first);
    const float* in = x.data() + first;
    // Four running sums the compiler can keep in vector registers; the order of the additions
    // moves the result by rounding only, far below a float's step.
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    std::int64_t j = jlo;
    for (; j + 4 <= jhi; j += 4)
      for (int lane = 0; lane < 4; ++lane) sums[lane] += static_cast<double>(in[j + lane]) * w[j + lane];
    for (; j < jhi; ++j) sums[0] += static_cast<double>(in[j]) * w[j];
    y[i] = static_cast<float>((sums[0] + sums[1]) + (sums[2] + sums[3]));
  }
}

struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

// One logical Ogg stream whose pages are taken only when we close them.
class OggWriter {
 public:
  OggWriter() { ok_ = ogg_stream_init(&stream_, static_cast<int>(kSerial)) == 0; }
  ~OggWriter() {
    if (ok_) ogg_stream_clear(&stream_);
  }
  OggWriter(const OggWriter&) = delete;
  OggWriter& operator=(const OggWriter&) = delete;

  bool ok() const { return ok_; }

  // Appends a packet; `close` ends the page after it, `last` also ends the stream.
  bool write(const unsigned char* data, std::size_t size, std::int64_t granule, bool close, bool last) {
    if (!ok_) return false;
    ogg_packet packet{};
    packet.packet = const_cast<unsigned char*>(data);
    packet.bytes = static_cast<long>(size);
    packet.b_o_s = packet_number_ == 0 ? 1 : 0;
    packet.e_o_s = last ? 1 : 0;
    packet.granulepos = granule;
    packet.packetno = packet_number_++;
    if (ogg_stream_packetin(&stream_, &packet) != 0) return ok_ = false;
    if (close || last) {
      ogg_page page;
      while (ogg_stream_flush(&stream_, &page) != 0) {
        bytes_.append(reinterpret_cast<const char*>(page.header), static_cast<std::size_t>(page.header_len));
        bytes_.append(reinterpret_cast<const char*>(page.body), static_cast<std::size_t>(page.body_len));
      }
    }
    return ok_ = ogg_stream_check(&stream_) == 0;
  }

  std::string take() { return std::move(bytes_); }

 private:
  ogg_stream_state stream_{};
  bool ok_ = false;
  std::int64_t packet_number_ = 0;
  std::string bytes_;
};

void put_le(unsigned char* at, std::uint32_t value, int bytes) {
  for (int b = 0; b < bytes; ++b) at[b] = static_cast<unsigned char>(value >> (8 * b));
}

struct ResamplerFreer {
  void operator()(SwrContext* context) const { swr_free(&context); }
};

// Decoded blocks as interleaved floats at their own rate and channels, whatever the decoder's
// sample format; the converter is made again only when a block's format changes.
class ToFloat {
 public:
  // The block's values, channel by channel for each instant; nothing when it cannot be converted.
  const std::vector<float>* operator()(const AVFrame& frame) {
    const int channels = frame.ch_layout.nb_channels;
    if (channels < 1 || frame.nb_samples < 0) return nullptr;
    if (!converter_ || frame.format != format_ || frame.sample_rate != rate_ ||
        av_channel_layout_compare(&frame.ch_layout, &layout_) != 0) {
      av_channel_layout_uninit(&layout_);
      if (av_channel_layout_copy(&layout_, &frame.ch_layout) < 0) return nullptr;
      format_ = frame.format;
      rate_ = frame.sample_rate;
      SwrContext* made = nullptr;
      if (swr_alloc_set_opts2(&made, &layout_, AV_SAMPLE_FMT_FLT, rate_ > 0 ? rate_ : 1, &layout_,
                              static_cast<AVSampleFormat>(format_), rate_ > 0 ? rate_ : 1, 0, nullptr) < 0)
        return nullptr;
      converter_.reset(made);
      if (swr_init(made) < 0) {
        converter_.reset();
        return nullptr;
      }
    }
    values_.resize(static_cast<std::size_t>(frame.nb_samples) * static_cast<std::size_t>(channels));
    auto* out = reinterpret_cast<std::uint8_t*>(values_.data());
    const int converted = swr_convert(converter_.get(), &out, frame.nb_samples,
                                      const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    if (converted < 0) return nullptr;
    values_.resize(static_cast<std::size_t>(converted) * static_cast<std::size_t>(channels));
    return &values_;
  }
  ~ToFloat() { av_channel_layout_uninit(&layout_); }

 private:
  std::unique_ptr<SwrContext, ResamplerFreer> converter_;
  AVChannelLayout layout_{};
  int format_ = -1;
  int rate_ = 0;
  std::vector<float> values_;
};

enum class Step { Go, Stop, Fail };

}  // namespace

std::optional<Decoded> decoded(std::string_view bytes, std::string_view extension) {
  auto source = media::Source::bytes(std::string(bytes));
  if (!source) return std::nullopt;
  auto input = media::Input::open(std::move(source), extension.empty() ? std::string() : "media." + std::string(extension));
  if (!input) return std::nullopt;
  AVFormatContext* format = input->format();
  const AVCodec* codec = nullptr;
  int track = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* parameters = format->streams[i]->codecpar;
    if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    codec = avcodec_find_decoder(parameters->codec_id);
    if (codec) {
      track = static_cast<int>(i);
      break;
    }
  }
  if (track < 0) return std::nullopt;
  media::CodecContext decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), format->streams[track]->codecpar) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0)
    return std::nullopt;
  media::Packet packet(av_packet_alloc());
  media::Frame frame(av_frame_alloc());
  if (!packet || !frame) return std::nullopt;

  Decoded out;
  // Room for the whole track when the container says how long it is, never past the bound: growing
  // a long track by doubling would copy it again and again.
  const AVStream* stream = format->streams[track];
  const int declared_rate = stream->codecpar->sample_rate;
  if (stream->duration > 0 && declared_rate > 0 && stream->time_base.num > 0 && stream->time_base.den > 0) {
    const double expected = static_cast<double>(stream->duration) * av_q2d(stream->time_base) * declared_rate;
    out.samples.reserve(static_cast<std::size_t>(std::min(expected + 1, static_cast<double>(kMaxSamples))));
  }
  ToFloat to_float;
  std::vector<float> mixed;
  // Takes every block the decoder has ready: Stop ends the audio there, Fail gives nothing.
  auto drain = [&]() -> Step {
    for (;;) {
      const int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return Step::Go;
      if (got == AVERROR_INVALIDDATA) continue;
      if (got < 0) return Step::Stop;
      const std::vector<float>* values = to_float(*frame);
      const int channels = frame->ch_layout.nb_channels;
      const int rate = frame->sample_rate;
      if (!values) {
        av_frame_unref(frame.get());
        return Step::Stop;
      }
      const std::size_t count = (values->size() + static_cast<std::size_t>(channels) - 1) / static_cast<std::size_t>(channels);
      av_frame_unref(frame.get());
      if (out.samples.size() + count > kMaxSamples) return Step::Fail;
      if (channels == 1) {
        out.samples.insert(out.samples.end(), values->begin(), values->end());
      } else {
        mixed.resize(count);
        const auto width = static_cast<std::size_t>(channels);
        const float* value = values->data();
        for (std::size_t at = 0, i = 0; at < values->size(); at += width, ++i) {
          float sum = 0.0f;
          const std::size_t end = std::min(values->size(), at + width);
          for (std::size_t v = at; v < end; ++v) sum += value[v];
          mixed[i] = sum / static_cast<float>(channels);
        }
        out.samples.insert(out.samples.end(), mixed.begin(), mixed.end());
      }
      out.rate = rate > 0 ? static_cast<std::uint32_t>(rate) : 0;
      if (out.rate != 0 && out.samples.size() > static_cast<std::uint64_t>(out.rate) * kMaxSeconds) return Step::Fail;
    }
  };

  bool flushing = true;
  for (;;) {
    const int read = av_read_frame(format, packet.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return std::nullopt;
    if (packet->stream_index != track) {
      av_packet_unref(packet.get());
      continue;
    }
    int sent = avcodec_send_packet(decoder.get(), packet.get());
    Step step = Step::Go;
    if (sent == AVERROR(EAGAIN)) {
      // The decoder is full: take its blocks, then give it the packet again.
      step = drain();
      if (step == Step::Go) sent = avcodec_send_packet(decoder.get(), packet.get());
    }
    av_packet_unref(packet.get());
    if (step == Step::Go && sent == AVERROR_INVALIDDATA) continue;
    if (step == Step::Go && sent < 0) {
      flushing = false;
      break;
    }
    if (step == Step::Go) step = drain();
    if (step == Step::Fail) return std::nullopt;
    if (step == Step::Stop) {
      flushing = false;
      break;
    }
  }
  // The decoder's last blocks.
  if (flushing && avcodec_send_packet(decoder.get(), nullptr) >= 0 && drain() == Step::Fail) return std::nullopt;
  if (out.samples.empty() || out.rate == 0) return std::nullopt;
  return out;
}

std::optional<std::string> opus_of(std::string_view bytes, std::string_view extension) {
  const auto audio = decoded(bytes, extension);
  if (!audio) return std::nullopt;
  auto ogg = opus_from(resampled(audio->samples, audio->rate));
  if (!ogg || ogg->size() >= bytes.size()) return std::nullopt;
  return ogg;
}

std::vector<float> resampled(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty() || rate == 0) return {};
  if (rate == kRate) return {samples.begin(), samples.end()};
  const Filter filter(rate);
  const std::uint64_t common = std::gcd<std::uint64_t, std::uint64_t>(rate, kRate);
  const std::uint64_t p_num = rate / common;
  const std::uint64_t q_den = kRate / common;
  // floor(N / step), exactly: a rounded step could lose the last sample of a whole second.
  const std::uint64_t count = samples.size() * q_den / p_num;
  std::vector<float> out(count);
  const auto taps = static_cast<std::uint64_t>(2 * filter.half);
  // A table pays off when its phases are used more than once and stays small.
  if (q_den <= count && q_den * taps <= kMaxTableWeights)
    resample_table(samples, filter, p_num, q_den, out);
  else
    resample_direct(samples, filter, out);
  return out;
}

std::optional<std::string> opus_from(std::span<const float> samples16k) {
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
      opus_encoder_create(static_cast<opus_int32>(kRate), 1, OPUS_APPLICATION_VOIP, &error));
  if (error != OPUS_OK || !encoder) return std::nullopt;
  if (opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kBitrate)) != OPUS_OK) return std::nullopt;
  opus_int32 lookahead = 0;
  if (opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) return std::nullopt;
  const auto delay = static_cast<std::uint64_t>(std::max<opus_int32>(lookahead, 0));

  OggWriter ogg;
  if (!ogg.ok()) return std::nullopt;

  unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  put_le(head + 10, static_cast<std::uint32_t>(delay * 3), 2);
  put_le(head + 12, kRate, 4);
  put_le(head + 16, 0, 2);
  head[18] = 0;
  if (!ogg.write(head, sizeof head, 0, true, false)) return std::nullopt;

  unsigned char tags[24] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(tags + 8, 8, 4);
  std::copy_n("Quorvane", 8, tags + 12);
  put_le(tags + 20, 0, 4);
  if (!ogg.write(tags, sizeof tags, 0, true, false)) return std::nullopt;

  // The encoder's delay in zeros after the speech, then zeros to a whole frame.
  const std::uint64_t n = samples16k.size();
  const std::uint64_t frames = std::max<std::uint64_t>((n + delay + kFrameSamples - 1) / kFrameSamples, 1);
  std::vector<float> frame(kFrameSamples);
  unsigned char packet[kMaxPacketBytes];
  for (std::uint64_t index = 0; index < frames; ++index) {
    const std::uint64_t start = index * kFrameSamples;
    std::fill(frame.begin(), frame.end(), 0.0f);
    if (start < n) {
      const std::uint64_t have = std::min<std::uint64_t>(kFrameSamples, n - start);
      std::copy_n(samples16k.begin() + static_cast<std::ptrdiff_t>(start), have, frame.begin());
    }
    const opus_int32 size = opus_encode_float(encoder.get(), frame.data(), static_cast<int>(kFrameSamples),
                                              packet, static_cast<opus_int32>(kMaxPacketBytes));
    if (size < 0) return std::nullopt;
    const std::uint64_t number = index + 1;
    const bool last = number == frames;
    const auto granule = static_cast<std::int64_t>(last ? (n + delay) * 3 : number * 960);
    if (!ogg.write(packet, static_cast<std::size_t>(size), granule, number % kPacketsPerPage == 0, last))
      return std::nullopt;
  }
  return ogg.take();
}

}  // namespace quorvane::compact
