// The document writer: a Markdown document (summary, minutes, article, post, free text, or a rewrite
// of the note's summary or of a selected passage) written from a note's transcript. A long
// transcript is first read in parts into notes (the digest, handed back so a later document skips
// the reading), three parts at a time; the document is then written in streamed passes, continued
// when the service cuts it for length.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "src/ai/records.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::writer {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::size_t kPartLimit = 24000;         // characters
inline constexpr std::size_t kMaxInstruction = 2000;     // characters
inline constexpr std::size_t kMaxCurrent = 60000;        // characters
inline constexpr std::size_t kPartsInFlight = 3;
inline constexpr int kMaxPasses = 3;

inline constexpr const char* kNoMaterial = "Ghi chú này chưa có transcript để AI đọc.";
inline constexpr const char* kNoInstruction = "Hãy viết yêu cầu cho AI.";
inline constexpr const char* kTooLong = "Yêu cầu hoặc tài liệu hiện tại quá dài.";

struct WriteProgress {
  std::string stage;  // "reading" or "writing"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string text;
  bool operator==(const WriteProgress&) const = default;
};

struct WrittenDocument {
  std::string markdown;
  std::vector<std::string> digest;
  bool incomplete = false;
};

ordered_json to_json(const WriteProgress& progress);
ordered_json to_json(const WrittenDocument& document);

// ---- the text tools --------------------------------------------------------------------------------

std::string_view kind_prompt(std::string_view kind);
// Trimmed, non-blank lines packed into parts of at most `limit` characters; an over-long line is cut.
std::vector<std::string> split_parts(const std::vector<std::string>& lines, std::size_t limit);
// The user text that asks for the notes of one part (`index` counts from 0).
std::string part_user_text(std::string_view title, std::size_t index, std::size_t count, std::string_view part);
// One part's notes; a failed request is tried once more, the second failure's text is the error.
Task<Result<std::string>> read_part(std::string title, std::size_t index, std::size_t count, std::string part);
json write_input(const WriteRequest& request, std::string_view source, std::string_view content);
std::string continuation(const json& input, std::string_view answer);
std::string_view completed_prefix(std::string_view text);
// The new text cut before the first heading the previous document already has; true when cut.
std::pair<std::string, bool> without_repeats(std::string_view previous, std::string_view text);
std::string clean_markdown(std::string_view text);

// ---- the pipeline ----------------------------------------------------------------------------------

using ProgressSink = std::function<void(const WriteProgress&)>;

// Reads the parts, at most `in_flight` at a time, and hands their notes over in part order; the first
// part that fails fails the whole reading, and the reads still running are aborted.
using PartReader = std::function<Task<Result<std::string>>(std::size_t index, std::size_t count, std::string part)>;
Task<Result<std::vector<std::string>>> read_parts(std::vector<std::string> parts, PartReader reader,
                                                  std::function<void(std::size_t done)> on_read,
                                                  std::size_t in_flight = kPartsInFlight);

Task<Result<WrittenDocument>> write(WriteRequest request, ProgressSink sink);
// The command body.
Task<Result<WrittenDocument>> write_document(WriteRequest request, ProgressSink sink);

std::vector<shell::Command> commands();

}  // namespace quorvane::writer
