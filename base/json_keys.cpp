/*
 * Finds repeated top-level keys in a JSON object text by streaming it through nlohmann's SAX
 * parser instead of building a value. The handler tracks nesting depth, records keys seen at depth
 * 1 and stops the parse at the first repeat; both public overloads share it.
 */
#include "base/json_keys.hpp"

#include <algorithm>
#include <set>

#include "base/json.hpp"

namespace quorvane {

namespace {

// Reads only the keys at the first level; nested values are walked but not built. An empty `among`
// counts every key.
std::optional<std::string> first_repeat(std::string_view text, std::initializer_list<std::string_view> among) {
  // Each value callback returns true so the parse goes on without storing anything.
  struct KeySax : nlohmann::json_sax<json> {
    explicit KeySax(std::initializer_list<std::string_view> among) : among(among) {}
    std::initializer_list<std::string_view> among;
    int depth = 0;
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    // Depth is 1 inside the outer object; arrays raise it too, so keys of objects nested in arrays
    // or objects are never counted.
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override {
      if (depth != 1) return true;
      if (among.size() != 0 && std::find(among.begin(), among.end(), std::string_view(k)) == among.end()) return true;
      // Returning false aborts sax_parse at once, so duplicate holds the first repeat in text
      // order.
      if (!seen.insert(k).second) {
        duplicate = k;
        return false;
      }
      return true;
    }
    // Malformed text stops the parse; only a repeat met before the error point is reported.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } sax(among);
  const auto first = text.find_first_not_of(" \t\r\n");
  // Arrays, scalars and blank text are turned away before parsing, so they yield nothing.
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  json::sax_parse(text.begin(), text.end(), &sax);
  return sax.duplicate;
}

}  // namespace

std::optional<std::string> duplicate_key(std::string_view text) { return first_repeat(text, {}); }

std::optional<std::string> duplicate_key(std::string_view text, std::initializer_list<std::string_view> among) {
  return first_repeat(text, among);
}

}  // namespace quorvane
