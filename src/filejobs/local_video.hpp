// Local video files watched with subtitles: the checks of a chosen file, its duration and whether
// its sound can be cut, the subtitle files lying beside it, and its admission to the shell's
// local-file protocol so the page can play it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "src/filejobs/stretches.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::local_video {

// Subtitle files larger than this are never read.
inline constexpr std::uint64_t kMaxSubtitleBytes = 5 * 1024 * 1024;

inline constexpr const char* kNotVideoExtension = "Quorvane mở được file video MP4, MOV, M4V, WebM hoặc MKV.";
inline constexpr const char* kNotVideoFile = "Đây không phải file video.";

struct Subtitles {
  std::string language;  // the tag in the file name, as written; empty without one
  std::string name;
  std::string text;
};

struct VideoFile {
  std::string path;  // lossy UTF-8; file_job::real_path gives the bytes back
  std::string name;
  std::uint64_t size = 0;
  std::optional<double> duration_seconds;
  std::vector<Subtitles> subtitles;
  bool stretches = false;
};

// {language, name, text} and {path, name, size, durationSeconds, subtitles, stretches}.
ordered_json to_json(const Subtitles& subtitles);
ordered_json to_json(const VideoFile& file);

// Paths opened in this run of the program; only grows. Its lock is held for an insertion or a
// membership test.
struct Opened {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};
Opened& OPENED();
bool was_opened(const std::filesystem::path& path);

// Checks the file, probes it, reads the subtitles beside it, admits it to the local-file protocol
// and records it as opened. Blocking: run on the blocking pool.
Result<VideoFile> open(const std::filesystem::path& path);

// The subtitle files of the video at `path`: "<stem>.srt" or "<stem>.<tag>.vtt" (any case of the
// extension), regular files of at most kMaxSubtitleBytes, sorted by name. Never fails.
std::vector<Subtitles> subtitles_beside(const std::filesystem::path& path);

// A subtitle file's bytes as text: UTF-16 after its byte-order mark, otherwise UTF-8 without its
// byte-order mark, each bad sequence as U+FFFD.
std::string subtitle_text(std::string_view bytes);

inline constexpr const char* kReopen = "Hãy mở lại file video.";
inline constexpr const char* kBadRange = "Yêu cầu không hợp lệ";
inline constexpr const char* kNoSound = "Chưa đọc được âm thanh của video này";
// The longest part asked at once, in seconds.
inline constexpr double kMaxPartSeconds = 120;

// The sound of a part of an opened video, cut as ADTS, for its transcription as a clip: the path
// must have been opened in this run, 0 ≤ from < to ≤ from + kMaxPartSeconds, and the file must
// still have a usable AAC track with a frame in the range. Blocking: run on the blocking pool.
Result<Stretch> video_part(const std::filesystem::path& path, double from, double to);

// pick_video_file, open_video_file
std::vector<shell::Command> commands();

}  // namespace quorvane::local_video
