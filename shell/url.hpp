// URLs of the application's own (non-special) schemes, parsed and serialised as the URL standard
// does, so that a link means the same here as in the browser that handed it over.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::shell {

struct Url {
  std::string scheme;  // lower case
  std::string serialized;
};

// The basic URL parser without a base URL, followed by the serialiser. Only non-special schemes
// are handled (the special ones, such as http or file, have host and path rules of their own that
// no deep link needs): for those, as for input that is no URL at all, the answer is nullopt.
std::optional<Url> parse_url(std::string_view input);

}  // namespace quorvane::shell
