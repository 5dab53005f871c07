// Deep links: any text as a URL, and any argument list as a launch or a second launch.
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "shell/deep_link.hpp"
#include "shell/url.hpp"

using quorvane::shell::DeepLink;
using quorvane::shell::parse_url;

namespace {

void check_serialized(const quorvane::shell::Url& url) {
  const std::string& s = url.serialized;
  FUZZ_CHECK(s.compare(0, url.scheme.size() + 1, url.scheme + ":") == 0);
  for (char c : url.scheme) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  // Printable ASCII only: everything else is percent-encoded, and nothing is left to strip.
  for (unsigned char c : s) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  FUZZ_CHECK(s.front() != ' ' && s.back() != ' ');
  // A link means the same after a round trip through its text.
  auto again = parse_url(s);
  FUZZ_CHECK(again);
  FUZZ_CHECK(again->scheme == url.scheme);
  FUZZ_CHECK(again->serialized == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = parse_url(text)) check_serialized(*url);

  // The same bytes as a command line: NUL ends each argument, as in argv.
  std::vector<std::string> arguments{"quorvane"};
  for (auto arg : fuzz::sections(text, std::string_view("\0", 1))) arguments.emplace_back(arg);
  const std::vector<std::string> schemes{"quorvane", "quorvane-dev"};
  auto links = DeepLink::links_in(arguments, schemes);
  for (auto& link : links) {
    auto url = parse_url(link);
    FUZZ_CHECK(url && url->serialized == link);
    FUZZ_CHECK(url->scheme == "quorvane" || url->scheme == "quorvane-dev");
  }

  // A launch, then the same arguments as a second launch before and after the listener is set.
  DeepLink deep_link;
  deep_link.configure(schemes, arguments);
  auto current = deep_link.current();
  FUZZ_CHECK(current ? *current == links : links.empty());
  std::vector<std::vector<std::string>> heard;
  deep_link.handle_arguments(arguments);
  deep_link.on_open_url([&](const std::vector<std::string>& batch) { heard.push_back(batch); });
  deep_link.handle_arguments(arguments);
  FUZZ_CHECK(heard.size() == (links.empty() ? 0u : 2u));
  for (auto& batch : heard) FUZZ_CHECK(batch == links);
  return 0;
}
