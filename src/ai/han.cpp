/*
 * Finds the sentences of AI-written texts that hold Han ideographs or kana, sends them all to the
 * AI service in one request, and splices the rewrites back over exactly those byte ranges.
 * han_sentences gives each text its ranges; repair_all flattens every range's sentence into one
 * list, builds the request with request_user_text and token_limit, checks the answer with
 * parse_rewrites, then hands each text its own run of rewrites for apply. If the call or the
 * answer fails, repair_all leaves the texts as they were. repair_json walks a JSON value into
 * string pointers, repairs copies of those strings, and writes them back through the same
 * pointers.
 */
#include "src/ai/han.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "src/account/account.hpp"
#include "src/ai/prompts.hpp"

namespace quorvane::han {

namespace {

// Lower case and precomposed, as the lower-cased request is compared without normalisation.
constexpr std::array<std::string_view, 13> kKeywords = {
    "tiếng trung", "tiếng hoa", "trung văn", "chữ hán", "hán tự",   "hán việt", "tiếng nhật",
    "chữ nhật",    "chinese",   "mandarin",  "pinyin",  "japanese", "kanji"};

// Ends a piece on its own, whatever follows.
bool hard_stop(char32_t c) { return c == U'\n' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F'; }
// Ends a piece when white space or the end of the text follows.
bool soft_stop(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

// Offsets of the trimmed piece [start, end) of `text`.
Range trimmed(std::string_view text, std::size_t start, std::size_t end) {
  const std::string_view piece = text::trim(text.substr(start, end - start));
  // The pointer difference is the number of leading bytes trim dropped: for "  ab " with start 0
  // and end 5, the piece "ab" lies 2 bytes in, so the range is {2, 4}.
  const std::size_t at = start + static_cast<std::size_t>(piece.data() - (text.data() + start));
  return {at, at + piece.size()};
}

// Matches "id" exactly, and keys such as "segmentIds" or "note_ids".
bool skipped_key(std::string_view key) { return key == "id" || key.ends_with("Ids") || key.ends_with("_ids"); }

}  // namespace

bool is_han(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

bool has_han(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    // Every character in the ranges takes three or four bytes; ASCII is skipped quickly.
    if (static_cast<unsigned char>(s[at]) < 0xE3) {
      ++at;
      continue;
    }
    const text::Decoded d = text::decode_at(s, at);
    if (is_han(d.scalar)) return true;
    at += d.length;
  }
  return false;
}

bool wants_han(std::string_view s) {
  if (has_han(s)) return true;
  // A plain substring search: a keyword inside a longer word still counts.
  const std::string lower = text::to_lower(s);
  return std::any_of(kKeywords.begin(), kKeywords.end(),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

std::vector<Range> han_sentences(std::string_view s) {
  std::vector<Range> out;
  const auto take = [&](std::size_t start, std::size_t end) {
    const Range range = trimmed(s, start, end);
    if (range.first < range.second && has_han(s.substr(range.first, range.second - range.first)))
      out.push_back(range);
  };
  std::size_t start = 0;
  for (std::size_t at = 0; at < s.size();) {
    const text::Decoded d = text::decode_at(s, at);
    const std::size_t next = at + d.length;
    bool cut = hard_stop(d.scalar);
    // A soft stop ends a sentence only before white space or the end of the text, so "3.5" stays
    // whole while "你好. Tạm" is cut after the dot. The stop belongs to the sentence it ends,
    // because the cut is made at `next`.
    if (!cut && soft_stop(d.scalar)) cut = next >= s.size() || text::is_white_space(text::decode_at(s, next).scalar);
    if (cut) {
      take(start, next);
      start = next;
    }
    at = next;
  }
  // The text after the last stop is the final sentence; `take` drops it if it is blank or holds no
  // Han.
  if (start < s.size()) take(start, s.size());
  return out;
}

std::string request_user_text(const std::vector<std::string>& sentences) {
  json body = json::object();
  body["sentences"] = sentences;
  // The replace handler turns a malformed UTF-8 byte into a replacement character instead of
  // throwing.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::uint32_t token_limit(const std::vector<std::string>& sentences) {
  std::size_t chars = 0;
  for (const auto& sentence : sentences) chars += text::scalar_count(sentence);
  // The budget is 200 tokens plus two per character, capped at kMaxTokens: 300 characters give
  // 800, and 2000 give 4000 instead of 4200. The inner min keeps the doubling from overflowing.
  return static_cast<std::uint32_t>(std::min<std::size_t>(kMaxTokens, 200 + 2 * std::min<std::size_t>(chars, kMaxTokens)));
}

std::optional<std::vector<std::string>> parse_rewrites(std::string_view answer, std::size_t expected) {
  // Text around the object, such as prose or a code fence, is ignored: everything from the first
  // '{' to the last '}' is parsed.
  const std::size_t open = answer.find('{');
  const std::size_t close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  const json value = json::parse(answer.substr(open, close - open + 1), nullptr, false);
  if (!value.is_object()) return std::nullopt;  // a parse failure is `discarded`, not an object
  const auto found = value.find("sentences");
  if (found == value.end() || !found->is_array()) return std::nullopt;
  // The count must match, because rewrites are paired with ranges by position across all the
  // texts.
  if (found->size() != expected) return std::nullopt;
  std::vector<std::string> rewrites;
  rewrites.reserve(expected);
  // An empty string counts as blank in apply, so that sentence keeps its original text.
  for (const json& element : *found) rewrites.push_back(element.is_string() ? element.get<std::string>() : std::string());
  return rewrites;
}

std::string apply(std::string_view s, const std::vector<Range>& ranges, const std::vector<std::string>& rewrites) {
  std::string out;
  out.reserve(s.size());
  std::size_t position = 0;
  const std::size_t pairs = std::min(ranges.size(), rewrites.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const auto [start, end] = ranges[i];
    // The bytes between the previous range and this one are copied unchanged. This relies on the
    // ranges being ascending and non-overlapping, as han_sentences returns them.
    out.append(s, position, start - position);
    const std::string_view rewrite = text::trim(rewrites[i]);
    if (!rewrite.empty() && !has_han(rewrite))
      out += rewrite;
    else
      out.append(s, start, end - start);
    position = end;
  }
  out.append(s, position);
  return out;
}

Task<void> repair_all(std::vector<std::string>& texts) {
  std::vector<std::vector<Range>> ranges;
  ranges.reserve(texts.size());
  std::vector<std::string> sentences;
  for (const auto& text : texts) {
    ranges.push_back(han_sentences(text));
    for (const auto& [start, end] : ranges.back()) sentences.push_back(text.substr(start, end - start));
  }
  // No Han sentence in any text means no request is sent.
  if (sentences.empty()) co_return;
  const std::uint32_t limit = token_limit(sentences);
  auto answer = co_await account::ai_complete(std::string(prompts::kHanSystem), request_user_text(sentences), limit,
                                              true, kFeature);
  if (!answer) co_return;
  auto rewrites = parse_rewrites(*answer, sentences.size());
  if (!rewrites) co_return;
  // `next` walks the flat rewrite list in the order the sentences were collected; a text with no
  // ranges takes none of it.
  std::size_t next = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::size_t count = ranges[i].size();
    if (count == 0) continue;
    const std::vector<std::string> mine(rewrites->begin() + static_cast<std::ptrdiff_t>(next),
                                        rewrites->begin() + static_cast<std::ptrdiff_t>(next + count));
    texts[i] = apply(texts[i], ranges[i], mine);
    next += count;
  }
}

Task<std::string> repair(std::string text) {
  if (!has_han(text)) co_return text;
  std::vector<std::string> texts{std::move(text)};
  co_await repair_all(texts);
  co_return std::move(texts.front());
}

std::vector<json*> json_strings(json& value) {
  // Depth first, object members in ascending key order, array elements in index order; the
  // restore writes through the same pointers, so it follows exactly the collecting order.
  std::vector<json*> strings;
  std::vector<std::pair<json*, std::string_view>> stack{{&value, std::string_view()}};
  while (!stack.empty()) {
    // Copied out before pop_back, which destroys the stack's top element.
    auto [node, key] = stack.back();
    stack.pop_back();
    if (node->is_string()) {
      if (!skipped_key(key)) strings.push_back(node);
    } else if (node->is_object()) {
      // Pushed in reverse so they come off the stack in ascending key order; a forward iterator's
      // key() refers into the object, which outlives the walk.
      const std::size_t first = stack.size();
      for (auto it = node->begin(); it != node->end(); ++it) stack.emplace_back(&it.value(), std::string_view(it.key()));
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    } else if (node->is_array()) {
      const std::size_t first = stack.size();
      // Array elements keep the array's key, so strings listed under "segmentIds" are skipped too.
      for (json& element : *node) stack.emplace_back(&element, key);
      std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
    }
  }
  return strings;
}

bool any_han(const std::vector<json*>& strings) {
  return std::any_of(strings.begin(), strings.end(),
                     [](const json* s) { return has_han(s->get_ref<const std::string&>()); });
}

Task<void> repair_json(json& value) {
  const std::vector<json*> strings = json_strings(value);
  if (!any_han(strings)) co_return;
  std::vector<std::string> texts;
  texts.reserve(strings.size());
  for (const json* s : strings) texts.push_back(s->get<std::string>());
  co_await repair_all(texts);
  // Every collected string is written back, including those apply returned unchanged.
  for (std::size_t i = 0; i < strings.size(); ++i) *strings[i] = std::move(texts[i]);
}

}  // namespace quorvane::han
