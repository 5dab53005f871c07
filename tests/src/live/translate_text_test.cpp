// Paragraph translation against the backend stand-in: which source languages reach the AI service
// at all, the exact request it receives, and what comes back to the page (Han repaired, errors
// passed on unchanged).
#include "src/live/translate_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/account/account.hpp"
#include "src/ai/han.hpp"
#include "src/ai/summary.hpp"
#include "tests/support/ai_driver.hpp"

namespace quorvane::text_translation {
namespace {

using standins::Reply;
using test::run_task;

const std::string kRest =
    " sang tiếng Việt. Đầu vào là một đoạn ghép từ nhiều kết quả ASR liên tiếp. Hãy dùng toàn bộ ngữ cảnh để sửa các "
    "lỗi nhận diện rõ ràng, nối lại câu bị ngắt, thêm dấu câu, rồi dịch cả đoạn sang tiếng Việt tự nhiên. Giữ nguyên "
    "tên riêng, số liệu và thuật ngữ chuyên môn. Không bịa nội dung. Chỉ trả về bản dịch tiếng Việt hoàn chỉnh của "
    "ĐOẠN CẦN DỊCH; không dịch lại ngữ cảnh và không giải thích.";

class TranslateText : public test::AiDriverTest {};

// Only the exact codes "en" and "zh" get a language name. Upper case, surrounding spaces, a region
// suffix, "vi", "auto" and the empty string are all refused.
TEST_F(TranslateText, SourceLanguages) {
  backend_.set_ai_feature_answer(kFeature, answer("Xin chào."));
  struct Row {
    const char* language;
    const char* named;  // nullptr: refused before any request
  };
  const Row rows[] = {
      {"en", "tiếng Anh"}, {"zh", "tiếng Trung giản thể"}, {"EN", nullptr}, {"en ", nullptr}, {" zh", nullptr},
      {"vi", nullptr},     {"auto", nullptr},              {"", nullptr},   {"zh-CN", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    const std::size_t before = backend_.ai_bodies().size();
    auto result = run_task(translate_text("Hello.", row.language, ""));
    // A refused language gets the fixed error and leaves the body count unchanged, so the check
    // happens before any request is made.
    if (!row.named) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Ngôn ngữ nguồn không hỗ trợ dịch");
      EXPECT_EQ(backend_.ai_bodies().size(), before);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "Xin chào.");
    const auto bodies = backend_.ai_bodies();
    ASSERT_EQ(bodies.size(), before + 1);
    // The system text is compared after wrapping by account::ai_system, so the whole prompt must
    // match byte for byte.
    EXPECT_EQ(bodies.back()["system"],
              account::ai_system("Bạn là biên tập viên bản ghi và phiên dịch viên từ " + std::string(row.named) + kRest));
    EXPECT_EQ(bodies.back()["feature"], "translate_paragraph");
    // The token limit and the plain-text mode are the same for every accepted language.
    EXPECT_EQ(bodies.back()["max_tokens"], 300);
    EXPECT_EQ(bodies.back()["json"], false);
  }
}

TEST_F(TranslateText, TheUserText) {
  backend_.set_ai_feature_answer(kFeature, answer("Bản dịch."));
  struct Row {
    const char* name;
    std::string text, context, user;
  };
  // This heading is used only when the previous context has something other than white space.
  const std::string heading = "Đoạn ngay trước đó (chỉ dùng làm ngữ cảnh, không dịch lại):\n";
  // Context made only of white space counts as none and gets the no-previous-paragraph line. Real
  // context is sent untrimmed, inner and trailing spaces included. An empty paragraph still makes
  // a request, with nothing after the label.
  const Row rows[] = {
      {"no context", "We ship on Friday.", "", "Không có đoạn trước.\n\nĐOẠN CẦN DỊCH:\nWe ship on Friday."},
      {"white space only", "So.", "  \n \t\n ", "Không có đoạn trước.\n\nĐOẠN CẦN DỊCH:\nSo."},
      {"context kept with its spaces", "Then we test.", "  First we build.\n ",
       heading + "  First we build.\n \n\nĐOẠN CẦN DỊCH:\nThen we test."},
      {"an empty paragraph is sent too", "", "Before.", heading + "Before.\n\nĐOẠN CẦN DỊCH:\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto result = run_task(translate_text(row.text, "en", row.context));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "Bản dịch.");
    EXPECT_EQ(backend_.ai_bodies().back()["user"], row.user);
  }
}

TEST_F(TranslateText, HanInTheAnswerIsRepaired) {
  // The first queued reply answers the translation; the second answers the Han repair. The repair
  // request carries only the sentence that holds Han, as a JSON list. The repaired sentence
  // replaces it and the Han-free "Cảm ơn." is kept after it.
  backend_.queue_ai(kFeature, answer("Chúng ta bắt đầu 会议 hôm nay. Cảm ơn."));
  backend_.queue_ai(han::kFeature, answer(R"({"sentences":["Chúng ta bắt đầu cuộc họp hôm nay."]})"));
  auto repaired = run_task(translate_text("我们今天开始会议。谢谢。", "zh", ""));
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(*repaired, "Chúng ta bắt đầu cuộc họp hôm nay. Cảm ơn.");
  const auto bodies = backend_.ai_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["feature"], "translate_paragraph");
  EXPECT_EQ(bodies[1]["feature"], "han_repair");
  EXPECT_EQ(bodies[1]["user"], R"({"sentences":["Chúng ta bắt đầu 会议 hôm nay."]})");

  // A failed repair returns the answer as given; an answer without Han costs one request.
  backend_.queue_ai(kFeature, answer("Còn 会议 nữa."));
  // A 503 on the repair still leaves the call successful, with the unrepaired answer returned.
  backend_.queue_ai(han::kFeature, Reply::json_body(503, json{{"error", "down"}}));
  EXPECT_EQ(run_task(translate_text("x", "zh", "")).value(), "Còn 会议 nữa.");
  backend_.queue_ai(kFeature, answer("Không có chữ Hán."));
  EXPECT_EQ(run_task(translate_text("x", "en", "")).value(), "Không có chữ Hán.");
  // Two requests from the first call, two from the failed repair, and one for the Han-free answer
  // make five.
  EXPECT_EQ(backend_.ai_bodies().size(), 5u);
}

TEST_F(TranslateText, ACompletionErrorReachesThePageUnchanged) {
  // For each status, the expected error comes from a direct ai_completion given the same reply, so
  // translate_text must pass that error on word for word.
  for (int status : {402, 429, 503}) {
    SCOPED_TRACE(status);
    backend_.queue_ai("probe", Reply::json_body(status, json{{"error", "x"}}));
    auto expected = run_task(ai::ai_completion("u", "probe", "s", 10, false));
    ASSERT_FALSE(expected.ok());
    backend_.queue_ai(kFeature, Reply::json_body(status, json{{"error", "x"}}));
    auto result = run_task(translate_text("Hello.", "en", ""));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), expected.error());
  }
  // A failed completion never leads to a repair request.
  EXPECT_TRUE(backend_.ai_bodies(han::kFeature).empty());
}

TEST(TranslateTextCommand, ArgumentsAreRequiredText) {
  auto table = commands();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "translate_text");
  auto decode = [&](json payload) {
    shell::Call call;
    call.command = "translate_text";
    call.payload = std::move(payload);
    return shell::Router::decode(table[0], call);
  };
  // All three fields are required strings: a missing or null previousContext is refused, and so is
  // a numeric text.
  EXPECT_TRUE(decode({{"text", "a"}, {"sourceLanguage", "en"}, {"previousContext", ""}}).ok());
  EXPECT_FALSE(decode({{"text", "a"}, {"sourceLanguage", "en"}}).ok());
  EXPECT_FALSE(decode({{"text", "a"}, {"sourceLanguage", "en"}, {"previousContext", nullptr}}).ok());
  EXPECT_FALSE(decode({{"text", 1}, {"sourceLanguage", "en"}, {"previousContext", ""}}).ok());
}

}  // namespace
}  // namespace quorvane::text_translation
