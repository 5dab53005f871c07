// The first key an object text gives twice, which a parsed value no longer shows.
#include "base/json_keys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvane {
namespace {

TEST(DuplicateKey, FirstLevelOnly) {
  struct Row {
    const char* text;
    std::optional<std::string> duplicate;
  };
  const Row rows[] = {
      {R"({"style":"terms","note":"a","style":"literal"})", "style"},
      {R"( {"a":1,"b":{"c":1,"c":2},"b":3,"a":4})", "b"},  // the first repeat met, not nested ones
      {R"({"a":{"x":1,"x":2}})", std::nullopt},
      {R"({"a":[{"k":1},{"k":2}],"k":3})", std::nullopt},
      {R"({"style":"terms","note":""})", std::nullopt},
      {R"([{"a":1,"a":2}])", std::nullopt},  // not an object
      {R"({"a":1,"a")", "a"},                 // found before the text breaks off
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(duplicate_key(row.text), row.duplicate) << row.text;
}

TEST(DuplicateKey, AmongNamedKeysOnly) {
  const char* text = R"({"x":1,"style":"terms","x":2,"note":"a","note":"b"})";
  EXPECT_EQ(duplicate_key(text), "x");
  EXPECT_EQ(duplicate_key(text, {"style", "note"}), "note");
  EXPECT_EQ(duplicate_key(R"({"x":1,"x":2,"style":"terms"})", {"style", "note"}), std::nullopt);
}

}  // namespace
}  // namespace quorvane
