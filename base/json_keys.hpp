// Keys of a JSON object text, looked at before the text is parsed into a value (where a key given
// twice no longer shows: the parsed object keeps only one of them).
#pragma once
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// The first member key that the object in `text` gives twice (its own members, not nested ones).
// Nothing when there is none or `text` is not one JSON object.
std::optional<std::string> duplicate_key(std::string_view text);
// The same, counting only the keys in `among`: other members may repeat.
std::optional<std::string> duplicate_key(std::string_view text, std::initializer_list<std::string_view> among);

}  // namespace quorvane
