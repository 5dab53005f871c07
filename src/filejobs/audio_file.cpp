#include "src/filejobs/audio_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>

#include "base/media.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"
#include "shell/file_dialog.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"

namespace quorvane::file_job {

namespace fs = std::filesystem;

namespace {

// Enough for the stream search to see a few frames of audio behind any header we meet; FFmpeg's
// default (5 MB) would read far more than a description needs.
constexpr std::int64_t kProbeBytes = 512 * 1024;

// Lossy texts answered to the page and the real bytes behind them. Only paths that are not UTF-8
// are kept, the newest few hundred: enough for any page that is still about to upload one.
constexpr std::size_t kRemembered = 256;
std::mutex remembered_mutex;
std::map<std::string, fs::path> remembered;
std::deque<std::string> remembered_order;

// Bytes of a sequence that was cut short or went wrong, from its first byte: the longest start
// of a well-formed sequence, at least the first byte. Each such stretch becomes one U+FFFD, as
// the usual UTF-8 decoders (Python's, Rust's) replace it.
std::size_t bad_stretch(std::string_view bytes, std::size_t at) {
  auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
  if (length == 0) return 1;
  unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  std::size_t n = 1;
  while (n < length && at + n < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[at + n]);
    if (n == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) break;
    ++n;
  }
  return n;
}

std::string lossy(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    auto decoded = text::decode_at(bytes, at);
    bool bad = decoded.scalar == U'\uFFFD' && decoded.length == 1;
    std::size_t length = bad ? bad_stretch(bytes, at) : decoded.length;
    if (bad) out += "\xEF\xBF\xBD";
    else out.append(bytes, at, length);
    at += length;
  }
  return out;
}

std::optional<std::uint64_t> epoch_ms(std::int64_t seconds, long nanoseconds) {
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

std::string read_failure(int code) { return "Không đọc được file: " + os_error_text(code); }

const shell::OpenDialogOptions& audio_dialog() {
  static const shell::OpenDialogOptions options{
      {shell::FileFilter{"Âm thanh hoặc video",
                         {"mp3", "m4a", "wav", "aac", "flac", "ogg", "opus", "webm", "mp4", "mov", "aiff"}}},
      std::nullopt,
      std::nullopt};
  return options;
}

struct Chosen {
  fs::path path;
  AudioFile file;
};

// The dialog, then the checks of the chosen file; nullopt when the user cancelled.
Result<std::optional<Chosen>> choose(shell::App& app) {
  auto* dialogs = app.plugin<shell::FileDialogs>();
  if (!dialogs) return fail("plugin dialog not found");
  QV_TRY(chosen, dialogs->open(app, audio_dialog()));
  if (!chosen) return std::optional<Chosen>();
  QV_TRY(file, picked(*chosen));
  return std::optional<Chosen>(Chosen{std::move(*chosen), std::move(file)});
}

}  // namespace

std::string answered_path(const fs::path& path) {
  const std::string& bytes = path.native();
  if (text::valid_utf8(bytes)) return bytes;
  std::string text = lossy(bytes);
  std::lock_guard lock(remembered_mutex);
  auto [at, fresh] = remembered.insert_or_assign(text, path);
  if (fresh) {
    remembered_order.push_back(text);
    if (remembered_order.size() > kRemembered) {
      remembered.erase(remembered_order.front());
      remembered_order.pop_front();
    }
  }
  return text;
}

fs::path real_path(const std::string& answered) {
  std::lock_guard lock(remembered_mutex);
  auto found = remembered.find(answered);
  return found == remembered.end() ? fs::path(answered) : found->second;
}

std::optional<double> duration_seconds(const fs::path& path) {
  auto input = media::Input::open_file(path, kProbeBytes);
  if (!input) return std::nullopt;
  // Without this, MP3 without a frame count and ADTS have no duration at all and WebM has one only
  // on the container; with it FFmpeg estimates them from the first frames' bit rate.
  input->find_stream_info();
  auto track = input->default_track();
  if (!track) return std::nullopt;
  std::optional<double> seconds;
  const AVStream* stream = input->stream(*track);
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0 && stream->time_base.num > 0 &&
      stream->time_base.den > 0)
    seconds = static_cast<double>(stream->duration) * stream->time_base.num / stream->time_base.den;
  else if (input->format()->duration != AV_NOPTS_VALUE && input->format()->duration > 0)
    seconds = static_cast<double>(input->format()->duration) / AV_TIME_BASE;
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  return seconds;
}

Result<AudioFile> picked(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(read_failure(errno));
  AudioFile file;
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.modified_ms = epoch_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (file.size > kMaxFileBytes) return fail(kTooLarge);
  std::string last = path.filename().native();
  file.name = !last.empty() && text::valid_utf8(last) ? last : "audio";
  file.path = answered_path(path);
  return file;
}

Result<AudioFile> AudioFile::fetched(const fs::path& path, std::string name, std::optional<double> duration_hint,
                                     std::string link) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(read_failure(errno));
  AudioFile file;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  if (now.count() >= 0)
    file.modified_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  file.duration_seconds = duration_hint && *duration_hint > 0 ? duration_hint : file_job::duration_seconds(path);
  file.path = answered_path(path);
  file.name = std::move(name);
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.source_url = std::move(link);
  return file;
}

ordered_json to_json(const AudioFile& file) {
  ordered_json out = ordered_json::object();
  out["path"] = file.path;
  out["name"] = file.name;
  out["size"] = file.size;
  out["durationSeconds"] = file.duration_seconds ? ordered_json(*file.duration_seconds) : ordered_json(nullptr);
  out["modifiedMs"] = file.modified_ms ? ordered_json(*file.modified_ms) : ordered_json(nullptr);
  if (file.source_url) out["sourceUrl"] = *file.source_url;
  return out;
}

std::vector<shell::Command> picking_commands() {
  using shell::Invocation;
  return {
      shell::async_command("pick_audio_file", {}, [](Invocation call) -> boost::asio::awaitable<Result<ordered_json>> {
        shell::App& app = call.app;
        auto dialog = [&app] { return choose(app); };
        auto chosen = co_await runtime::blocking(std::move(dialog));
        if (!chosen) co_return std::move(chosen).take_error();
        if (!*chosen) co_return ordered_json(nullptr);
        AudioFile file = std::move((*chosen)->file);
        auto probe = [path = std::move((*chosen)->path)]() -> std::optional<double> {
          try {
            return duration_seconds(path);
          } catch (...) {
            return std::nullopt;
          }
        };
        file.duration_seconds = co_await runtime::blocking(std::move(probe));
        co_return to_json(file);
      }),
  };
}

}  // namespace quorvane::file_job
