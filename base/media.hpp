// The one FFmpeg layer: containers read through our own AVIOContext over a file we opened or over
// bytes in memory, probed by their content with a file name as a hint. Media bytes come from
// the user's disk and from web sites, so a container never opens anything by itself: every nested
// open (playlist entries, concat lists, image sequences) is refused, local files and network alike.
// FFmpeg's own logging is off.
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::media {

// Turns FFmpeg's logging off, once per process; every entry point below calls it.
void quiet();

struct FormatCloser {
  void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextFreer {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFreer>;
using Packet = std::unique_ptr<AVPacket, PacketFreer>;
using Frame = std::unique_ptr<AVFrame, FrameFreer>;

// Size of the read buffer between FFmpeg and the bytes.
inline constexpr int kReadBuffer = 65'536;

// Where a container's bytes come from: our AVIOContext over a file descriptor we own or over a
// copy of bytes in memory. Reads and seeks (with the size) go to that alone.
class Source {
 public:
  // A regular file, opened for reading without following it into a FIFO's wait; nothing for
  // any other kind of file or when it cannot be opened.
  static std::unique_ptr<Source> file(const std::filesystem::path& path);
  static std::unique_ptr<Source> bytes(std::string bytes);
  virtual ~Source();
  AVIOContext* io() const { return io_; }

  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

 protected:
  Source() = default;
  virtual int read(std::uint8_t* into, int size) = 0;
  virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
  bool start();

 private:
  static int read_callback(void* self, std::uint8_t* into, int size);
  static std::int64_t seek_callback(void* self, std::int64_t offset, int whence);
  AVIOContext* io_ = nullptr;
};

// An opened container. Its bytes come only from its Source.
class Input {
 public:
  // Probes `source` by its content; `hint_name`'s extension (a file name or a path, UTF-8) adds
  // weight to the formats that claim it. `probe_bytes` bounds how much the probe and the stream
  // search read (0: FFmpeg's default). Nothing when no format takes the bytes.
  static std::optional<Input> open(std::unique_ptr<Source> source, std::string_view hint_name,
                                   std::int64_t probe_bytes = 0);
  // A file on disk, hinted by its own extension when that is UTF-8.
  static std::optional<Input> open_file(const std::filesystem::path& path, std::int64_t probe_bytes = 0);

  AVFormatContext* format() const { return format_.get(); }
  // Reads a little of the content to fill in what the header leaves out (durations, rates);
  // bounded by the probe size given to open. False when FFmpeg fails.
  bool find_stream_info();
  // The container's default track (the first video track, else the first audio track, else the
  // first), or nothing when it has no tracks.
  std::optional<int> default_track() const;
  const AVStream* stream(int index) const { return format_->streams[index]; }
  const AVCodecParameters* codec_parameters(int index) const { return format_->streams[index]->codecpar; }

 private:
  Input(std::unique_ptr<Source> source, AVFormatContext* format);
  // The source outlives the container that reads it: members are destroyed bottom-up.
  std::unique_ptr<Source> source_;
  std::unique_ptr<AVFormatContext, FormatCloser> format_;
};

// The extension a probe is hinted with: after the last dot of the last component, when the
// path's bytes are UTF-8; nothing otherwise.
std::optional<std::string> extension_hint(const std::filesystem::path& path);

}  // namespace quorvane::media
