// One paragraph of English or simplified-Chinese speech transcript turned into Vietnamese with one
// AI completion; the model also mends recognition errors and punctuation first. The paragraph before
// it goes along as context only. No state, no files.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/router.hpp"

namespace quorvane::text_translation {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr const char* kFeature = "translate_paragraph";
inline constexpr std::uint32_t kMaxTokens = 300;
inline constexpr const char* kUnsupportedLanguage = "Ngôn ngữ nguồn không hỗ trợ dịch";

// "tiếng Anh" for exactly "en", "tiếng Trung giản thể" for exactly "zh"; nothing for anything else.
std::optional<std::string_view> language_name(std::string_view source_language);
std::string system_text(std::string_view language_name);
// The context part, then the paragraph under its heading; both texts embedded as received.
std::string user_text(std::string_view text, std::string_view previous_context);

// The Vietnamese paragraph (Han-repaired), or the completion's error text unchanged.
Task<Result<std::string>> translate_text(std::string text, std::string source_language, std::string previous_context);

// `translate_text`.
std::vector<shell::Command> commands();

}  // namespace quorvane::text_translation
