/*
 * Checks parse_url on URLs of the program's own scheme. Each accepted input must give the listed
 * serialised form and a lowercased scheme. Each refused input must give an empty result.
 */
#include "shell/url.hpp"

#include <gtest/gtest.h>

using quorvane::shell::parse_url;

TEST(Url, SerialisesNonSpecialUrlsAsTheStandardDoes) {
  struct Case {
    const char* input;
    const char* serialized;
  } cases[] = {
      {"quorvane://n/abc123", "quorvane://n/abc123"},
      {"QUORVANE://n/abc", "quorvane://n/abc"},
      {"QuorVane://N/Tok", "quorvane://N/Tok"},  // an opaque host keeps its case
      {"  quorvane://n/abc \n", "quorvane://n/abc"},
      {"quor\tvane://n/a\nb", "quorvane://n/ab"},
      {"quorvane:n/abc", "quorvane:n/abc"},
      {"quorvane:/n/abc", "quorvane:/n/abc"},
      {"quorvane://n/a b", "quorvane://n/a%20b"},
      {"quorvane://n/ä", "quorvane://n/%C3%A4"},
      {"quorvane://n/a/../b/./c", "quorvane://n/b/c"},
      {"quorvane://n/%2e%2E/x", "quorvane://n/x"},
      {"quorvane://n/x?q=1 2#f g", "quorvane://n/x?q=1%202#f%20g"},
      {"quorvane://n?", "quorvane://n?"},
      {"quorvane://", "quorvane://"},
      {"quorvane:///p", "quorvane:///p"},
      {"quorvane://u:p@h:080/x", "quorvane://u:p@h:80/x"},
      {"quorvane://a@b@h/", "quorvane://a%40b@h/"},
      {"quorvane://[0:0:0:0:0:0:0:1]/x", "quorvane://[::1]/x"},
      {"quorvane:/.//x", "quorvane:/.//x"},
  };
  // The table expects outer whitespace trimmed, tabs and newlines inside removed, dot segments
  // resolved even when percent-encoded, leading port zeros dropped (080 becomes 80), and an inner
  // @ of the user part encoded as %40.
  for (auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->serialized, c.serialized) << c.input;
    EXPECT_EQ(url->scheme, "quorvane") << c.input;
  }
}

// Refused inputs include a scheme that starts with a digit, a space in the host, a port above
// 65535 or with letters, an empty host before a port or after a user, an unclosed bracket, and any
// other scheme.
TEST(Url, RefusesWhatIsNoUrlOfAnOwnScheme) {
  for (const char* input : {"", "--hidden", "/home/u/file", "1abc://x", "quorvane", "quorvane://a b/",
                            "quorvane://h:99999/", "quorvane://h:8a/", "quorvane://:80/", "quorvane://u@/",
                            "quorvane://[::1/", "https://example.com/", "file:///etc/passwd"})
    EXPECT_FALSE(parse_url(input)) << input;
}
