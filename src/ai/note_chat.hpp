// Chat with a note: one question about a note, a running meeting or a video, answered in Markdown
// that streams to the page, with evidence marks resolved to transcript lines and follow-up questions.
// An answer cut for length is continued (at most twice); stray Han characters are repaired at the end.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "src/ai/records.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::note_chat {

template <class T>
using Task = boost::asio::awaitable<T>;
using ai::TranscriptSegment;

// ---- limits and texts ------------------------------------------------------------------------------
inline constexpr std::size_t kMaxQuestion = 4000;       // characters, untrimmed
inline constexpr std::size_t kMaxQuote = 4000;          // characters, untrimmed
inline constexpr std::size_t kMaxTurns = 10;
inline constexpr std::size_t kMaxHistoryChars = 20000;  // all contents together
inline constexpr std::size_t kMaxImages = 3;
inline constexpr std::size_t kMaxImageBytes = 4'000'000;  // the whole data URL
inline constexpr std::size_t kChatInputLimit = 185001;    // UTF-16 units, with the note instruction
inline constexpr std::size_t kContinuationLimit = 200001;
inline constexpr std::size_t kNoteInstructionUnits = 3261;  // counted whatever the mode
inline constexpr std::size_t kTailChars = 6000;
inline constexpr std::size_t kMaxFollowUps = 3;
inline constexpr std::size_t kMaxFollowUpChars = 150;
inline constexpr int kMaxCalls = 3;  // the first answer and two continuations

inline constexpr const char* kBadMode = "Chế độ hỏi đáp không hợp lệ.";
inline constexpr const char* kBadQuestion = "Câu hỏi phải có nội dung và không dài quá 4.000 ký tự.";
inline constexpr const char* kQuoteTooLong = "Đoạn trích quá dài. Hãy chọn đoạn ngắn hơn.";
inline constexpr const char* kBadHistory = "Lịch sử hỏi đáp không hợp lệ.";
inline constexpr const char* kBadImages = "Ảnh không hợp lệ hoặc quá lớn. Gửi tối đa 3 ảnh PNG, JPEG hoặc WebP.";
inline constexpr const char* kNothingToAsk = "Ghi chú chưa có nội dung để hỏi đáp.";
inline constexpr const char* kNoteTooLong =
    "Cuộc họp quá dài để hỏi đáp trong một yêu cầu. Hãy chia nội dung thành các ghi chú nhỏ hơn.";
inline constexpr const char* kVideoTooLong = "Lời thoại video quá dài để hỏi đáp trong một yêu cầu.";
inline constexpr const char* kContinuationTooLong = "Câu trả lời quá dài để lấy tiếp trong một yêu cầu.";
inline constexpr const char* kBlankAnswer = "AI chưa trả về câu trả lời. Hãy thử lại.";

// ---- records ---------------------------------------------------------------------------------------
struct ChatTurn {
  std::string role;  // "user" or "assistant"
  std::string content;
};

struct ChatRequest {
  std::string title;
  std::string summary;
  std::string transcript;  // read only when `segments` is empty
  std::vector<TranscriptSegment> segments;
  std::vector<ChatTurn> history;
  std::string question;
  std::string quote;
  bool live = false;
  std::optional<std::string> video_mode;  // key "videoMode"
  std::vector<std::string> images;        // data URLs
};

struct ChatAnswer {
  std::string answer;
  std::vector<std::string> evidence_ids;  // key "evidenceIds"
  std::vector<std::string> follow_ups;    // key "followUps"
  bool incomplete = false;
  bool operator==(const ChatAnswer&) const = default;
};

// The answer in its declaration order, as it reaches the page.
ordered_json to_json(const ChatAnswer& answer);

// ---- the pure steps --------------------------------------------------------------------------------

// The compact JSON text the model receives as the user message, or the first failed check's text.
Result<std::string> chat_input(const ChatRequest& request);
// The model's text as an answer: marks removed, cited ids, follow-ups; fails when nothing is left.
Result<ChatAnswer> parse_answer(std::string_view text, const std::vector<TranscriptSegment>& segments,
                                bool incomplete);
// The same for many texts against one list of segments (the partial answers of a stream): the
// segments are looked at once, not on every read. Holds a reference to them.
//
// A stream's texts grow at the end, so each read resumes from the last point of the previous text
// that the new one shares unchanged (checked byte for byte); any other text is read from the start.
// The result is the same either way. One reader serves one stream: it is not for two threads.
class AnswerReader {
 public:
  explicit AnswerReader(const std::vector<TranscriptSegment>& segments);
  Result<ChatAnswer> read(std::string_view text, bool incomplete);

 private:
  const std::vector<TranscriptSegment>* segments_;
  std::vector<std::uint32_t> first_;  // per position: the first position with the same id
  // Where the previous read can be taken up again: the state at the top of the marks loop at byte
  // `resume_at_`, valid for any text that begins with `seen_` (the choices up to there looked at
  // nothing beyond it).
  std::string seen_;
  std::size_t resume_at_ = 0;
  std::string out_;                     // the answer as built up to `resume_at_`
  std::vector<std::uint32_t> order_;    // cited positions (canonical), in citing order
  std::vector<std::uint8_t> cited_;     // per position: cited already
};
std::vector<std::string> split_follow_ups(std::string_view text);
// The answer up to its last paragraph break (the part that will not be rewritten).
std::string_view completed_prefix(std::string_view answer);
Result<std::string> continuation_input(std::string_view chat_input, std::string_view answer);

// ---- the driver ------------------------------------------------------------------------------------

// Receives each partial answer and, last, the final one.
using AnswerSink = std::function<void(const ChatAnswer&)>;

struct Mode {
  std::string system;
  std::string feature;
  std::uint32_t max_tokens;
};
Mode mode_for(const ChatRequest& request);

// What every streamed call of one ask shares.
struct CallSettings {
  Mode mode;
  std::vector<std::string> images;
  std::vector<TranscriptSegment> segments;
  AnswerSink sink;
};

struct StreamResult {
  std::string text;
  std::optional<std::string> finish_reason;
};
Task<Result<StreamResult>> ask_note_stream(const CallSettings& settings, std::string user, std::string prefix);

struct Completed {
  std::string text;
  bool incomplete = false;
};
Task<Result<Completed>> complete_chat(const CallSettings& settings, std::string user);

// The command body: the final answer (also sent last to the sink) or one error text.
Task<Result<ChatAnswer>> ask_note(ChatRequest request, AnswerSink sink);

std::vector<shell::Command> commands();

}  // namespace quorvane::note_chat

namespace quorvane::record {

template <>
struct Describe<note_chat::ChatTurn> {
  using T = note_chat::ChatTurn;
  static constexpr std::string_view name = "ChatTurn";
  static constexpr auto fields() { return std::tuple{required("role", &T::role), required("content", &T::content)}; }
};

template <>
struct Describe<note_chat::ChatRequest> {
  using T = note_chat::ChatRequest;
  static constexpr std::string_view name = "ChatRequest";
  static constexpr auto fields() {
    return std::tuple{required("title", &T::title),          required("summary", &T::summary),
                      required("transcript", &T::transcript), required("segments", &T::segments),
                      required("history", &T::history),       required("question", &T::question),
                      defaulted("quote", &T::quote),          defaulted("live", &T::live),
                      defaulted("videoMode", &T::video_mode), defaulted("images", &T::images)};
  }
};

}  // namespace quorvane::record
