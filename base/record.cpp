/*
 * Builds the error texts the record reader reports. A JSON value is named by the kind that
 * found_kind gives it, and those names are embedded in the type, field and length messages.
 */
#include "base/record.hpp"

namespace quorvane::record {

// Signed and unsigned integers both read as "integer"; kinds not listed here fall back to "value".
std::string found_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For example, a JSON string where a boolean was wanted gives "invalid type: string, expected a
// boolean".
std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + found_kind(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// For example, a five-element array for a three-field record gives "invalid length 5, expected
// fewer elements in array".
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

}  // namespace quorvane::record
