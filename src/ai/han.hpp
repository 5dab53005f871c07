// Han repair: AI answers that should be Vietnamese sometimes carry stray Chinese characters or
// Japanese kana. The sentences holding them are rewritten by the AI service in one request and put
// back in place; every other byte of the texts stays as it was. Best effort: nothing here fails or
// reports; when anything goes wrong the texts are left alone.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace quorvane::han {

template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr const char* kFeature = "han_repair";
inline constexpr std::size_t kMaxTokens = 4000;

// Hiragana, katakana and the CJK ideograph blocks; CJK punctuation, full-width forms and Hangul
// are not counted.
bool is_han(char32_t c);
bool has_han(std::string_view text);

// True when the user's own text asks for Chinese or Japanese (it holds such characters, or one of
// the keywords after full lower-casing), so the caller skips the repair.
bool wants_han(std::string_view text);

// Byte range [start, end) of one trimmed sentence within its text.
using Range = std::pair<std::size_t, std::size_t>;
// The sentences of `text` that hold a Han-or-kana character, in order.
std::vector<Range> han_sentences(std::string_view text);

// The request for a list of sentences: its user text (compact {"sentences":[…]}) and token limit.
std::string request_user_text(const std::vector<std::string>& sentences);
std::uint32_t token_limit(const std::vector<std::string>& sentences);

// The rewrites in an answer, or nothing unless it holds a `sentences` array of exactly `expected`
// elements (non-strings become "").
std::optional<std::vector<std::string>> parse_rewrites(std::string_view answer, std::size_t expected);
// `text` with each range replaced by its trimmed rewrite; a blank rewrite or one still holding Han
// keeps its sentence.
std::string apply(std::string_view text, const std::vector<Range>& ranges, const std::vector<std::string>& rewrites);

// Rewrites, in place, the Han sentences of all the texts with at most one request.
Task<void> repair_all(std::vector<std::string>& texts);
// The repair of one text; no request when it holds no Han.
Task<std::string> repair(std::string text);
// The strings of a JSON value that a repair may rewrite, in walking order: every string except those
// under "id" or a key ending in "Ids" or "_ids" (array elements stand under the array's key).
// Walks with an explicit stack, so any depth is fine.
std::vector<json*> json_strings(json& value);
bool any_han(const std::vector<json*>& strings);
// Repairs the strings of a JSON value in place, except those under "id" or a key ending in "Ids" or
// "_ids". Walks with an explicit stack, so any depth is fine.
Task<void> repair_json(json& value);

}  // namespace quorvane::han
