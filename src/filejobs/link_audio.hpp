// Audio from a web link: the pinned download tool fetches only the audio into the "links" folder of
// the application cache, and the answer is the same AudioFile a picked file gives. One download
// runs at a time; a cancel ends the tool with every process it started.
#pragma once
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "src/filejobs/audio_file.hpp"
#include "src/filejobs/download_tool.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::link_audio {

inline constexpr const char* kBadLink = "Hãy dán một đường link bắt đầu bằng https://";
inline constexpr const char* kBusy = "Đang lấy âm thanh từ một link khác.";
inline constexpr const char* kTooLong = "Video dài hơn 5 giờ. Hãy chọn đoạn ngắn hơn.";
inline constexpr const char* kCannotRun = "Không chạy được công cụ lấy âm thanh: ";
inline constexpr const char* kDefaultName = "Âm thanh từ link";
inline constexpr double kLongestSeconds = 18'000;
// Longest line read from the tool; the rest of a longer line is dropped.
inline constexpr std::size_t kLongestLine = 64 * 1024;

struct LinkProgress {
  std::string stage;  // "preparing" or "downloading"
  std::uint8_t percent = 0;
};
ordered_json to_json(const LinkProgress& item);  // {stage, percent}

using Progress = std::function<void(const LinkProgress&)>;

// The current download was cancelled; cleared by each call that starts, set by cancel_link_audio.
extern std::atomic<bool> CANCELLED;

// The whole command: checks the link, provisions the tool, downloads.
boost::asio::awaitable<Result<file_job::AudioFile>> fetch_link_audio(std::string url, Progress progress);
// The download into `links` (emptied first) with the tool at `tool`; emptied again on failure.
boost::asio::awaitable<Result<file_job::AudioFile>> fetch(std::filesystem::path links, std::filesystem::path tool,
                                                         std::string link, Progress progress);
// Ends the running download, if any, with every process of its tool.
void cancel_link_audio();

// The user's text for the tool's "ERROR" line.
std::string friendly_error(std::string_view line);
// A file name (without extension) from a title.
std::string clean_name(std::string_view title);
// The "links" folder of the application cache, or the shell's error text.
Result<std::filesystem::path> downloads_dir();

// The arguments the tool runs with, after its path.
std::vector<std::string> tool_arguments(const std::filesystem::path& links, const std::string& link);

// fetch_link_audio, cancel_link_audio
std::vector<shell::Command> commands();

}  // namespace quorvane::link_audio
