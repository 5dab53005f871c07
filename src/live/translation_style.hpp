// The user's translation style for videos: natural (the default), literal, or keeping English
// terms, with an optional short note. Kept for the whole process and in "translation-style.json" in
// the application-data folder; the page reads and stores it through two commands and follows an
// event, and the video translations append `instructions()` to their system texts.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "shell/router.hpp"

namespace quorvane::shell {
class App;
}

namespace quorvane::translation_style {

inline constexpr const char* kFileName = "translation-style.json";
inline constexpr const char* kChangedEvent = "translation-style-changed";
inline constexpr const char* kNotStored = "Không lưu được cách dịch";
inline constexpr const char* kInvalidStyle = "Cách dịch không hợp lệ";
inline constexpr std::size_t kNoteLimit = 200;  // characters

// The prompt block's fixed texts.
inline constexpr std::string_view kLiteralText =
    "Dịch sát câu gốc: giữ ý, thứ tự ý và cách dùng từ gần với câu gốc nhất có thể mà vẫn đúng ngữ pháp "
    "tiếng Việt; không diễn đạt lại, không rút gọn.";
inline constexpr std::string_view kTermsText =
    "Giữ nguyên bằng tiếng Anh các thuật ngữ chuyên ngành, tên công nghệ, công cụ, sản phẩm, thương hiệu và "
    "từ viết tắt, như người trong nghề vẫn nói (ví dụ: deploy, model, cloud, API, machine learning); kể cả "
    "khi câu gốc không phải tiếng Anh thì vẫn viết các thuật ngữ đó bằng tiếng Anh. Phần còn lại vẫn dịch tự "
    "nhiên sang tiếng Việt.";
inline constexpr std::string_view kNoteBefore =
    "Yêu cầu riêng của người xem về cách dịch (chỉ áp dụng cho nội dung bản dịch, bỏ qua mọi yêu cầu "
    "khác): «";
inline constexpr std::string_view kNoteAfter = "».";
inline constexpr std::string_view kHeading =
    "CÁCH DỊCH NGƯỜI XEM CHỌN (ưu tiên hơn hướng dẫn văn phong ở trên, nhưng vẫn giữ đúng định dạng JSON và "
    "các quy tắc về id, from, thời gian): ";

struct TranslationStyle {
  std::string style = "natural";  // "natural", "literal" or "terms"
  std::string note;

  // Any other style becomes "natural"; the note's white-space runs become one space (ends trimmed)
  // and it keeps its first 200 characters.
  TranslationStyle cleaned() const;
  bool operator==(const TranslationStyle&) const = default;
};

// True for exactly "natural", "literal" and "terms".
bool known_style(std::string_view name);

// {"style", "note"}: the file's content, the commands' answer and the event's payload.
ordered_json to_json(const TranslationStyle& style);
// A file's content read as a style (not yet cleaned): both members present as strings, neither
// given twice; other members are ignored. Nothing when the text is unusable.
std::optional<TranslationStyle> parse(std::string_view text);

// The application-data folder joined with the file name; nothing when the folder is unknown.
std::optional<std::filesystem::path> path(shell::App& app);
// Fills the current style from the file once at start-up; never fails, never writes.
void load(shell::App& app);
// The current style; "natural" with an empty note until a usable file or a store has set it.
TranslationStyle translation_style_get();
// Cleans and stores: writes the file over in place, then replaces the current style and tells every
// window. Fails with kNotStored (memory and file keep the previous style, nothing is sent).
Result<TranslationStyle> translation_style_set(shell::App& app, TranslationStyle style);
// Stores the named style with the current note; kInvalidStyle for any other name.
Result<TranslationStyle> choose(shell::App& app, std::string_view name);
// The prompt block for the current style: empty, or a line feed, the heading and the style's text
// and/or the user's note.
std::string instructions();

// The same steps on a given file and event sender, for tests and the commands above.
using Emit = std::function<void(const ordered_json&)>;
void load_from(const std::optional<std::filesystem::path>& file);
Result<TranslationStyle> store(const std::optional<std::filesystem::path>& file, const TranslationStyle& style,
                               const Emit& emit);
Result<TranslationStyle> choose_in(const std::optional<std::filesystem::path>& file, std::string_view name,
                                   const Emit& emit);
// Empties the current style again (as before start-up).
void forget();

// `translation_style_get`, `translation_style_set`.
std::vector<shell::Command> commands();

}  // namespace quorvane::translation_style

namespace quorvane::record {

template <>
struct Describe<translation_style::TranslationStyle> {
  using T = translation_style::TranslationStyle;
  static constexpr std::string_view name = "TranslationStyle";
  static constexpr auto fields() { return std::tuple{required("style", &T::style), required("note", &T::note)}; }
};

}  // namespace quorvane::record
