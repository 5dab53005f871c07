#include "shell/page_api.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>

using namespace quorvane::shell;

namespace {

// The bytes of a secret that a page sent, in a heap block of exactly their size: a comparison that
// reads past them is caught by AddressSanitizer.
std::unique_ptr<char[]> exact_copy(std::string_view text) {
  auto bytes = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), bytes.get());
  return bytes;
}

}  // namespace

TEST(PageSecret, OnlyTheWholeSecretMatches) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string given;
    bool matches;
  };
  const std::vector<Case> cases = {
      {secret, true},
      {"", false},
      {"0", false},
      {secret.substr(0, 31), false},                  // one byte short
      {secret + "0", false},                          // one byte more
      {"1123456789abcdef0123456789abcdef", false},    // first byte differs
      {"0123456789abcdef0123456789abcdee", false},    // last byte differs
  };
  for (const Case& c : cases) {
    auto given = exact_copy(c.given);
    EXPECT_EQ(secret_matches(std::string_view(given.get(), c.given.size()), secret), c.matches) << c.given;
  }
  EXPECT_FALSE(secret_matches("", "")) << "a page without a secret has none to match";
}

TEST(PagePolicy, ScriptsOnlyFromOurOwnFiles) {
  const std::string policy = content_security_policy({}, {});
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
            "font-src 'self'; media-src 'self' quorvane-file://localhost; connect-src 'self' quorvane-file://localhost; "
            "frame-src 'self'; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'self'");
}

TEST(PagePolicy, NamesTheGivenSourcesAndHashes) {
  PageSources sources;
  sources.frames = {"https://player.example", "bad source", "x;script-src *", "'unsafe-inline'"};
  sources.connections = {"https://backend.example", "wss://backend.example"};
  const std::string policy = content_security_policy(sources, {"sha256-abc="});
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc=';"), std::string::npos) << policy;
  EXPECT_NE(policy.find("connect-src 'self' quorvane-file://localhost https://backend.example wss://backend.example;"), std::string::npos) << policy;
  // A source that is not one token of the policy's own syntax never reaches it.
  EXPECT_NE(policy.find("frame-src 'self' https://player.example;"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("'unsafe-inline'"), policy.rfind("'unsafe-inline'")) << "styles alone may be inline";
  EXPECT_EQ(policy.find("script-src *"), std::string::npos);
}

TEST(PagePolicy, HashesInlineScriptsOnly) {
  ASSERT_GE(sodium_init(), 0);
  const std::string html =
      "<!doctype html><head><script type=\"module\" crossorigin src=\"/assets/index.js\"></script>"
      "<SCRIPT>console.log(1)</SCRIPT><scripts>not a script</scripts>"
      "<script data-src=\"x\">window.a = 2;</script></head>";
  // The digests of exactly the text between the tags, as a browser computes them.
  EXPECT_EQ(inline_script_hashes(html),
            (std::vector<std::string>{"sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M=",
                                      "sha256-OeRtK5L+WgWiLAJu9tF+j7scWBOGqCRBDYitREFjP18="}));
  EXPECT_TRUE(inline_script_hashes("<script src=/a.js></script>").empty());
  EXPECT_TRUE(inline_script_hashes("<p>no scripts</p>").empty());
}
