/*
 * Builds the two prompt texts for one paragraph, runs one AI completion with them and passes the
 * answer through the Han repair; `commands` exposes this to the page. The source code is checked
 * first, so an unknown language never reaches the completion. `system_text` puts the language's
 * name between two fixed halves, and `user_text` stacks the context part above the paragraph.
 * Nothing is kept between calls.
 */
#include "src/live/translate_text.hpp"

#include "base/text.hpp"
#include "src/ai/han.hpp"
#include "src/ai/summary.hpp"

namespace quorvane::text_translation {

namespace {

// kSystemStart ends with a space and kSystemRest begins with one, so the name sits between them
// with a space on each side.
constexpr std::string_view kSystemStart = "Bạn là biên tập viên bản ghi và phiên dịch viên từ ";
constexpr std::string_view kSystemRest =
    " sang tiếng Việt. Đầu vào là một đoạn ghép từ nhiều kết quả ASR liên tiếp. Hãy dùng toàn bộ ngữ cảnh để "
    "sửa các lỗi nhận diện rõ ràng, nối lại câu bị ngắt, thêm dấu câu, rồi dịch cả đoạn sang tiếng Việt tự "
    "nhiên. Giữ nguyên tên riêng, số liệu và thuật ngữ chuyên môn. Không bịa nội dung. Chỉ trả về bản dịch "
    "tiếng Việt hoàn chỉnh của ĐOẠN CẦN DỊCH; không dịch lại ngữ cảnh và không giải thích.";
constexpr std::string_view kContextHeading = "Đoạn ngay trước đó (chỉ dùng làm ngữ cảnh, không dịch lại):";
constexpr std::string_view kNoContext = "Không có đoạn trước.";
constexpr std::string_view kParagraphHeading = "ĐOẠN CẦN DỊCH:";

}  // namespace

std::optional<std::string_view> language_name(std::string_view source_language) {
  if (source_language == "en") return "tiếng Anh";
  if (source_language == "zh") return "tiếng Trung giản thể";
  return std::nullopt;
}

std::string system_text(std::string_view language_name) {
  std::string out(kSystemStart);
  out += language_name;
  out += kSystemRest;
  return out;
}

std::string user_text(std::string_view text, std::string_view previous_context) {
  std::string out;
  // A context of only white space, such as "  \n", counts as none: the no-context line goes in
  // with no heading and without the context's own text.
  if (text::is_blank(previous_context)) {
    out += kNoContext;
  } else {
    // The trim only decides; the context goes in exactly as the page sent it.
    out += kContextHeading;
    out += '\n';
    out += previous_context;
  }
  // One empty line between the parts, e.g. "<context heading>\n<context>\n\n<paragraph
  // heading>\n<text>".
  out += "\n\n";
  out += kParagraphHeading;
  out += '\n';
  out += text;
  return out;
}

Task<Result<std::string>> translate_text(std::string text, std::string source_language, std::string previous_context) {
  const auto name = language_name(source_language);
  // Matching is exact, so "EN" or "ja" fails here without any completion being asked for.
  if (!name) co_return fail(kUnsupportedLanguage);
  auto answer =
      co_await ai::ai_completion(user_text(text, previous_context), kFeature, system_text(*name), kMaxTokens, false);
  if (!answer) co_return std::move(answer).take_error();
  // Whatever the repair answers, text or error, becomes the result.
  co_return co_await han::repair(std::move(*answer));
}

std::vector<shell::Command> commands() {
  std::vector<shell::Command> out;
  out.push_back(shell::async_command(
      "translate_text", {shell::text("text"), shell::text("sourceLanguage"), shell::text("previousContext")},
      [](shell::Invocation call) -> Task<Result<ordered_json>> {
        auto translated = co_await translate_text(call.args.text("text"), call.args.text("sourceLanguage"),
                                                  call.args.text("previousContext"));
        if (!translated) co_return std::move(translated).take_error();
        // The finished Vietnamese text goes back to the page as one JSON string.
        co_return ordered_json(std::move(*translated));
      }));
  return out;
}

}  // namespace quorvane::text_translation
