/*
 * Opens local video files for the page. open checks the extension and that the path is a regular
 * file, probes the duration and whether the first AAC track can be framed as ADTS, gathers the
 * subtitle files beside the video, admits the answered path to the shell's local-file protocol and
 * adds the path to the process-wide Opened set. video_part refuses any path missing from that set,
 * so open must succeed for a path before a part of it can be cut in the same run. Both commands
 * reach open through opened_answer on the blocking pool and answer with the VideoFile as JSON.
 */
#include "src/filejobs/local_video.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unicode/unistr.h>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "shell/file_dialog.hpp"
#include "shell/local_files.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "src/filejobs/audio_file.hpp"
#include "src/filejobs/stretches.hpp"

namespace quorvane::local_video {

namespace fs = std::filesystem;

namespace {

// ASCII only, so the locale never changes how an extension such as "MP4" compares.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// A tag is 1 to 16 ASCII letters, digits, '-' or '_': "pt-BR" passes, while "en.forced" fails on
// its dot, so "movie.en.forced.srt" is not a subtitle of "movie".
bool is_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 16) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The language of a subtitle file of the video `stem`, or nothing when the file is not one.
std::optional<std::string> subtitle_language(std::string_view file_name, std::string_view stem) {
  // For "movie.en.SRT" and stem "movie": the last dot gives extension "srt" once lowered and base
  // "movie.en", which starts with "movie.", so the tag is "en".
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string extension = lowered(file_name.substr(dot + 1));
  if (extension != "srt" && extension != "vtt") return std::nullopt;
  std::string_view base = file_name.substr(0, dot);
  if (base == stem) return std::string();
  // The size test rejects "movie." with an empty tag, and the dot test stops "movies.en" from
  // matching the stem "movie".
  if (base.size() <= stem.size() + 1 || !base.starts_with(stem) || base[stem.size()] != '.') return std::nullopt;
  std::string_view tag = base.substr(stem.size() + 1);
  if (!is_tag(tag)) return std::nullopt;
  return std::string(tag);
}

// A subtitle file's bytes, or nothing: opened without following a link and without waiting for a
// writer (a FIFO), kept only when it is a regular file of at most kMaxSubtitleBytes, and read no
// further than one byte past that, in case it grows while we read.
std::optional<std::string> subtitle_bytes(int folder, const char* name) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW fails when the
  // name itself is a symbolic link.
  int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Closes fd on every return from here on.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSubtitleBytes)
    return std::nullopt;
  std::string bytes;
  // One byte beyond the limit, so a file that grew past kMaxSubtitleBytes after fstat fills the
  // buffer and is refused below.
  bytes.resize(kMaxSubtitleBytes + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    // Zero is end of file. An interrupted read is retried, and any other error drops the whole
    // file.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    have += static_cast<std::size_t>(n);
  }
  if (have > kMaxSubtitleBytes) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

}  // namespace

std::string subtitle_text(std::string_view bytes) {
  icu::UnicodeString text;
  // A UTF-16 byte-order mark in either byte order chooses UTF-16. Any other text is read as UTF-8.
  if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF'))) {
    // ICU's "UTF-16" reads the byte order from the mark and drops it.
    text = icu::UnicodeString(bytes.data(), static_cast<int32_t>(bytes.size()), "UTF-16");
  } else {
    // Without this, the text would begin with U+FEFF.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    text = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  }
  std::string out;
  text.toUTF8String(out);
  return out;
}

ordered_json to_json(const Subtitles& subtitles) {
  ordered_json out = ordered_json::object();
  out["language"] = subtitles.language;
  out["name"] = subtitles.name;
  out["text"] = subtitles.text;
  return out;
}

ordered_json to_json(const VideoFile& file) {
  ordered_json out = ordered_json::object();
  out["path"] = file.path;
  out["name"] = file.name;
  out["size"] = file.size;
  // An unknown duration is sent as JSON null.
  out["durationSeconds"] = file.duration_seconds ? ordered_json(*file.duration_seconds) : ordered_json(nullptr);
  ordered_json subtitles = ordered_json::array();
  for (const Subtitles& s : file.subtitles) subtitles.push_back(to_json(s));
  out["subtitles"] = std::move(subtitles);
  out["stretches"] = file.stretches;
  return out;
}

// Made with new and never deleted, so the set stays usable until the process ends, whatever the
// order of static destruction.
Opened& OPENED() {
  static Opened& opened = *new Opened;
  return opened;
}

bool was_opened(const fs::path& path) {
  Opened& opened = OPENED();
  std::lock_guard lock(opened.mutex);
  return opened.paths.contains(path);
}

std::vector<Subtitles> subtitles_beside(const fs::path& path) {
  std::vector<Subtitles> found;
  fs::path parent = path.parent_path();
  std::string stem = path.stem().native();
  // Names are compared and returned as UTF-8 text, so a stem that is not valid UTF-8 finds no
  // subtitles.
  if (parent.empty() || stem.empty() || !text::valid_utf8(stem)) return found;
  // fdopendir takes ownership of this descriptor, and closedir closes it. The descriptor is closed
  // by hand only when fdopendir fails.
  int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return found;
  DIR* listing = ::fdopendir(folder);
  if (!listing) {
    ::close(folder);
    return found;
  }
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !text::valid_utf8(name)) continue;
    auto language = subtitle_language(name, stem);
    if (!language) continue;
    auto bytes = subtitle_bytes(folder, entry->d_name);
    if (!bytes) continue;
    found.push_back(Subtitles{std::move(*language), std::string(name), subtitle_text(*bytes)});
  }
  ::closedir(listing);
  // readdir gives no particular order. Sorting by name makes the list the same on each open.
  std::stable_sort(found.begin(), found.end(), [](const Subtitles& a, const Subtitles& b) { return a.name < b.name; });
  return found;
}

Result<VideoFile> open(const fs::path& path) {
  auto extension = media::extension_hint(path);
  static const char* const accepted[] = {"webm", "mp4", "m4v", "mov", "mkv"};
  if (!extension || std::none_of(std::begin(accepted), std::end(accepted),
                                 [&](const char* e) { return lowered(*extension) == e; }))
    return fail(kNotVideoExtension);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular video file is accepted here.
  if (::stat(path.c_str(), &st) != 0) return fail("Không đọc được file: " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotVideoFile);

  VideoFile file;
  // A probe that throws still leaves the file openable, with an unknown duration and no stretches.
  try {
    file.duration_seconds = file_job::duration_seconds(path);
    file.stretches = aac_track(path).has_value();
  } catch (...) {
    file.duration_seconds = std::nullopt;
    file.stretches = false;
  }
  file.subtitles = subtitles_beside(path);
  std::string answered = file_job::answered_path(path);
  // A refused admission fails the open before the path is recorded, so video_part also refuses
  // that path.
  if (auto admitted = shell::allow_asset_file(path, answered); !admitted) return fail(admitted.error());
  {
    Opened& opened = OPENED();
    std::lock_guard lock(opened.mutex);
    opened.paths.insert(path);
  }
  std::string last = path.filename().native();
  // A file name that is empty or not UTF-8 is shown as "video".
  file.name = !last.empty() && text::valid_utf8(last) ? last : "video";
  file.path = std::move(answered);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

Result<Stretch> video_part(const fs::path& path, double from, double to) {
  // Only paths recorded by a successful open in this run can be cut.
  if (!was_opened(path)) return fail(kReopen);
  // Written so that a NaN fails every comparison.
  if (!(from >= 0 && to > from && to - from <= kMaxPartSeconds)) return fail(kBadRange);
  // Any exception from probing or cutting becomes kNoSound. For example, from 10 to 130 passes the
  // range check, but 10 to 130.5 fails it.
  std::optional<Stretch> stretch;
  try {
    // aac_track opens the file again, so a file changed since open is cut as it is now.
    if (auto track = aac_track(path)) stretch = stretch_of(std::move(*track), from, to);
  } catch (...) {
    stretch.reset();
  }
  if (!stretch) return fail(kNoSound);
  return std::move(*stretch);
}

namespace {

const shell::OpenDialogOptions& video_dialog() {
  static const shell::OpenDialogOptions options{
      {shell::FileFilter{"Video", {"mp4", "m4v", "mov", "webm", "mkv"}}}, std::nullopt, std::nullopt};
  return options;
}

boost::asio::awaitable<Result<ordered_json>> opened_answer(fs::path path) {
  // The path is moved into the job so it lives until the blocking call finishes.
  auto opening = [path = std::move(path)] { return open(path); };
  auto file = co_await runtime::blocking(std::move(opening));
  if (!file) co_return fail(file.error());
  co_return to_json(*file);
}

}  // namespace

std::vector<shell::Command> commands() {
  using shell::Invocation;
  return {
      shell::async_command("pick_video_file", {}, [](Invocation call) -> boost::asio::awaitable<Result<ordered_json>> {
        shell::App& app = call.app;
        // Runs on the blocking pool. A missing FileDialogs plugin is an error rather than a
        // cancelled choice.
        auto dialog = [&app]() -> Result<std::optional<fs::path>> {
          auto* dialogs = app.plugin<shell::FileDialogs>();
          if (!dialogs) return fail("plugin dialog not found");
          return dialogs->open(app, video_dialog());
        };
        auto chosen = co_await runtime::blocking(std::move(dialog));
        if (!chosen) co_return fail(chosen.error());
        // A dialog closed without a choice answers null, not an error.
        if (!*chosen) co_return ordered_json(nullptr);
        co_return co_await opened_answer(std::move(**chosen));
      }),
      shell::async_command("open_video_file", {shell::text("path")},
                           [](Invocation call) -> boost::asio::awaitable<Result<ordered_json>> {
                             // real_path turns the page's lossy text back into the path's real
                             // bytes.
                             co_return co_await opened_answer(file_job::real_path(call.args.text("path")));
                           }),
  };
}

}  // namespace quorvane::local_video
