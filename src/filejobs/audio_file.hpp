// The audio file a file job starts from: one the user picked on disk, or audio fetched from a link.
// Picking shows the open dialog and checks the file; the duration comes from the container alone.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::file_job {

// Largest file a job takes: 500 MiB.
inline constexpr std::uint64_t kMaxFileBytes = 524'288'000;
inline constexpr const char* kTooLarge = "File lớn hơn 500 MB. Hãy cắt hoặc nén file rồi thử lại.";

struct AudioFile {
  std::string path;  // lossy UTF-8; file_job::real_path gives the bytes back
  std::string name;
  std::uint64_t size = 0;
  std::optional<double> duration_seconds;
  std::optional<std::uint64_t> modified_ms;
  std::optional<std::string> source_url;  // audio from a link only

  // Audio a link download left at `path`: dated now, probed unless the hint is above 0.
  static Result<AudioFile> fetched(const std::filesystem::path& path, std::string name,
                                   std::optional<double> duration_hint, std::string link);
};

// {path, name, size, durationSeconds, modifiedMs[, sourceUrl]} in that order.
ordered_json to_json(const AudioFile& file);

// Seconds of the container's default track, from its description only; nothing when unknown or 0.
std::optional<double> duration_seconds(const std::filesystem::path& path);

// The path as the page sees it (bytes that are not UTF-8 become U+FFFD). A lossy text is
// remembered with the real bytes behind it, so the page can hand it back for the upload.
std::string answered_path(const std::filesystem::path& path);
// The real path behind a text `answered_path` gave; any other text is taken as it stands.
std::filesystem::path real_path(const std::string& answered);

// The checks of a file the user chose, everything of its record but the duration: its metadata
// ("Không đọc được file: …"), at most kMaxFileBytes, its name ("audio" when not UTF-8).
Result<AudioFile> picked(const std::filesystem::path& path);

// pick_audio_file
std::vector<shell::Command> picking_commands();

}  // namespace quorvane::file_job
