/*
 * Puts FFmpeg containers on custom I/O. Source owns an AVIOContext whose read and seek callbacks
 * dispatch to a subclass reading an owned file descriptor or an in-memory string; a subclass must
 * call start() before io() is used. Input::open hands that context to an AVFormatContext. It
 * blocks nested opens with both a refusing io_open callback and a protocol whitelist, and probes
 * with a made-up name carrying only the extension. Input owns both objects so the context closes
 * before Source frees its buffer.
 */
#include "base/media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/text.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace quorvane::media {

namespace fs = std::filesystem;

void quiet() {
  static std::once_flag once;
  // call_once runs the level change once even when entry points race on several threads.
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

namespace {

class FileSource final : public Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  bool begin() { return start(); }

 protected:
  // Retries on EINTR; end of file becomes AVERROR_EOF and other failures become a negated errno.
  int read(std::uint8_t* into, int size) override {
    for (;;) {
      ssize_t n = ::read(fd_, into, static_cast<size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    // AVSEEK_SIZE asks for the total size, answered by fstat without moving the file offset.
    if (whence == AVSEEK_SIZE) {
      struct stat st {};
      if (::fstat(fd_, &st) != 0) return AVERROR(errno);
      return st.st_size;
    }
    off_t at = ::lseek(fd_, offset, whence);
    return at < 0 ? AVERROR(errno) : at;
  }

 private:
  int fd_;
};

class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  bool begin() { return start(); }

 protected:
  int read(std::uint8_t* into, int size) override {
    if (at_ >= bytes_.size()) return AVERROR_EOF;
    std::size_t n = std::min(bytes_.size() - at_, static_cast<std::size_t>(size));
    std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    auto size = static_cast<std::int64_t>(bytes_.size());
    if (whence == AVSEEK_SIZE) return size;
    // An unknown whence gets EINVAL before the base is used. Seeking past the end is allowed; the
    // next read then returns AVERROR_EOF because at_ is at or beyond the size.
    std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(at_) : size;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    std::int64_t target = base + offset;
    if (target < 0) return AVERROR(EINVAL);
    at_ = static_cast<std::size_t>(target);
    return target;
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// Every nested open a container asks for: playlists name segments, concat lists and image
// sequences name files; none of it is what we were given.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// A name FFmpeg probes with: only the extension counts, and a made-up stem keeps any pattern
// characters of the real name (image sequences read "%d") out of FFmpeg's hands.
std::string probe_name(std::string_view hint_name) {
  auto slash = hint_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? hint_name : hint_name.substr(slash + 1);
  auto dot = last.rfind('.');
  // "clip.mp4" gives "media.mp4"; "dir/noext" or "a." give "media", and so does "x.m%d", since '%'
  // is not alphanumeric.
  if (dot == std::string_view::npos || dot + 1 == last.size()) return "media";
  std::string_view ext = last.substr(dot + 1);
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return "media";
  return "media." + std::string(ext);
}

}  // namespace

Source::~Source() {
  if (io_) {
    // Frees through io_->buffer rather than the pointer start() allocated.
    av_freep(&io_->buffer);  // FFmpeg may have replaced the buffer it was given
    avio_context_free(&io_);
  }
}

bool Source::start() {
  // The buffer belongs to io_ once avio_alloc_context succeeds; on failure it is freed here.
  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadBuffer));
  if (!buffer) return false;
  // Write flag 0 and no write callback make the context read-only; `this` is the opaque pointer
  // through which the static callbacks reach the subclass.
  io_ = avio_alloc_context(buffer, kReadBuffer, 0, this, &Source::read_callback, nullptr, &Source::seek_callback);
  if (!io_) {
    av_free(buffer);
    return false;
  }
  return true;
}

int Source::read_callback(void* self, std::uint8_t* into, int size) {
  return static_cast<Source*>(self)->read(into, size);
}

std::int64_t Source::seek_callback(void* self, std::int64_t offset, int whence) {
  // Stripping AVSEEK_FORCE leaves subclasses only plain whence values or AVSEEK_SIZE.
  return static_cast<Source*>(self)->seek(offset, whence & ~AVSEEK_FORCE);
}

std::unique_ptr<Source> Source::file(const fs::path& path) {
  quiet();
  // Non-blocking for the open alone: a FIFO would otherwise hold us until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Directories, FIFOs and devices are refused; F_SETFL 0 then clears O_NONBLOCK so later reads
  // block normally.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto source = std::make_unique<FileSource>(fd);
  // On failure the FileSource destructor closes the descriptor.
  if (!source->begin()) return nullptr;
  return source;
}

std::unique_ptr<Source> Source::bytes(std::string bytes) {
  quiet();
  auto source = std::make_unique<BytesSource>(std::move(bytes));
  if (!source->begin()) return nullptr;
  return source;
}

Input::Input(std::unique_ptr<Source> source, AVFormatContext* format)
    : source_(std::move(source)), format_(format) {}

std::optional<Input> Input::open(std::unique_ptr<Source> source, std::string_view hint_name,
                                 std::int64_t probe_bytes) {
  quiet();
  if (!source) return std::nullopt;
  AVFormatContext* format = avformat_alloc_context();
  if (!format) return std::nullopt;
  // AVFMT_FLAG_CUSTOM_IO keeps avformat_close_input from freeing pb, which Source frees itself.
  format->pb = source->io();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = refuse_open;
  // Zero or a negative value keeps FFmpeg's default probe size.
  if (probe_bytes > 0) format->probesize = probe_bytes;
  AVDictionary* options = nullptr;
  // A second lock behind the refusing callback: nested contexts FFmpeg makes inherit these lists,
  // and no protocol is named "none".
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  std::string name = probe_name(hint_name);
  int opened = avformat_open_input(&format, name.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) return std::nullopt;  // FFmpeg freed the context; the source is ours
  return Input(std::move(source), format);
}

std::optional<Input> Input::open_file(const fs::path& path, std::int64_t probe_bytes) {
  auto source = Source::file(path);
  if (!source) return std::nullopt;
  auto hint = extension_hint(path);
  // Without a hint the name is empty and probe_name falls back to "media", with no extension.
  return open(std::move(source), hint ? "media." + *hint : std::string(), probe_bytes);
}

bool Input::find_stream_info() { return avformat_find_stream_info(format_.get(), nullptr) >= 0; }

std::optional<int> Input::default_track() const {
  if (format_->nb_streams == 0) return std::nullopt;
  int index = av_find_default_stream_index(format_.get());
  if (index < 0) return std::nullopt;
  return index;
}

std::optional<std::string> extension_hint(const fs::path& path) {
  const std::string& bytes = path.native();
  auto slash = bytes.rfind('/');
  std::string last = slash == std::string::npos ? bytes : bytes.substr(slash + 1);
  auto dot = last.rfind('.');
  // A leading dot does not start an extension, so ".bashrc" gives nothing here; a name whose
  // extension is not UTF-8 gives nothing too.
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return std::nullopt;
  std::string ext = last.substr(dot + 1);
  if (!text::valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace quorvane::media
