/*
 * Checks version_changed, which compares the stored last-run-version file with the running
 * version, and reset_microphone_after_update_in. That function answers true and rewrites the file
 * only when the version differs, creating the data folder with its parents.
 */
#include "src/app/microphone_reset.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_folder.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

struct TempFolder : test_support::TempFolder {
  TempFolder() : test_support::TempFolder("qv-version") {}
};

std::string read(const fs::path& p) { return test_support::read_file(p); }

}  // namespace

TEST(MicrophoneReset, VersionChange) {
  // The match is exact: a trailing newline, an older version, an empty file or no file at all each
  // count as a change.
  struct Case {
    std::optional<std::string> stored;
    bool changed;
  } cases[] = {{{}, true}, {"0.8.61", false}, {"0.8.61\n", true}, {"0.8.60", true}, {"", true}};
  for (auto& c : cases) {
    TempFolder dir;
    if (c.stored) std::ofstream(dir.path / "last-run-version", std::ios::binary) << *c.stored;
    EXPECT_EQ(version_changed(dir.path, "0.8.61"), c.changed) << c.stored.value_or("(none)");
  }
}

TEST(MicrophoneReset, WritesTheVersionOnceAfterEachChange) {
  TempFolder dir;
  fs::path data = dir.path / "a" / "b";  // created with its parents
  EXPECT_TRUE(reset_microphone_after_update_in(data, "0.8.61"));
  EXPECT_EQ(read(data / "last-run-version"), "0.8.61");
  EXPECT_FALSE(reset_microphone_after_update_in(data, "0.8.61"));
  EXPECT_TRUE(reset_microphone_after_update_in(data, "0.9.0"));
  EXPECT_EQ(read(data / "last-run-version"), "0.9.0");
}
