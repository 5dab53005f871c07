// The local-file protocol's rules without a window: which request paths reach an admitted file,
// the address the page builds, and the byte ranges it may ask for.
#include "shell/local_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/no_web_files.hpp"
#include "tests/support/temp_folder.hpp"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

std::string request_path(const fs::path& path) {
  return local_file_address(path).substr(std::string_view(kFileOrigin).size());
}

TEST(LocalFilesTest, OnlyExactlyAdmittedFilesAreServed) {
  TempFolder folder;
  fs::create_directory(folder.path / "sub");
  fs::path video = folder.path / "sub" / "Họp nhóm 100%.mp4";
  fs::path beside = folder.path / "sub" / "other.mp4";
  std::ofstream(video) << "video";
  std::ofstream(beside) << "other";
  EXPECT_FALSE(admitted_file(request_path(video))) << "not admitted yet";
  ASSERT_TRUE(allow_asset_file(video));

  auto served = admitted_file(request_path(video));
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, video);
  const std::string folder_text = folder.path.string();
  // The address keeps only unreserved bytes and slashes; the rest is encoded.
  EXPECT_EQ(request_path(video), folder_text + "/sub/H%E1%BB%8Dp%20nh%C3%B3m%20100%25.mp4");

  std::string refused[] = {
      request_path(beside),                                       // in the same folder, not admitted
      folder_text + "/sub/../sub/H%E1%BB%8Dp%20nh%C3%B3m%20100%25.mp4",  // a ".." detour
      folder_text + "/sub/%2E%2E/sub/H%E1%BB%8Dp%20nh%C3%B3m%20100%25.mp4",
      folder_text + "//sub/H%E1%BB%8Dp%20nh%C3%B3m%20100%25.mp4",
      folder_text + "/sub/H%E1%BB%8Dp%20nh%C3%B3m%20100%.mp4",   // a broken escape
      folder_text + "/sub/H%E1%BB%8Dp%20nh%C3%B3m%20100%25.mp4%00",
      folder_text + "%2Fsub%2FH%E1%BB%8Dp%20nh%C3%B3m%20100%25.mp4x",
      folder_text + "/sub",
      "",
      "relative/sub.mp4",
  };
  for (const std::string& path : refused) EXPECT_FALSE(admitted_file(path)) << path;
  // An encoded slash is still a slash once decoded: the same file.
  std::string encoded_slashes = request_path(video);
  encoded_slashes.replace(encoded_slashes.find("/sub/"), 5, "%2Fsub%2F");
  EXPECT_TRUE(admitted_file(encoded_slashes));
}

TEST(LocalFilesTest, FoldersAndMissingFilesAreNotAdmitted) {
  TempFolder folder;
  EXPECT_FALSE(allow_asset_file(folder.path));
  EXPECT_FALSE(allow_asset_file(folder.path / "missing.mp4"));
  EXPECT_FALSE(admitted_file(request_path(folder.path)));
}

// A path that is not UTF-8 reaches the page as lossy text; the address of that text serves the
// real file.
TEST(LocalFilesTest, APathThatIsNotUtf8IsServedUnderTheTextThePageHas) {
  TempFolder folder;
  fs::path real = folder.path / std::string("caf\xE9.mp4");
  std::ofstream(real) << "video";
  std::string lossy = folder.path.string() + "/caf\xEF\xBF\xBD.mp4";
  ASSERT_TRUE(allow_asset_file(real, lossy));
  auto served = admitted_file(request_path(lossy));
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, real);
}

TEST(LocalFilesTest, ByteRanges) {
  using K = ByteRange::Kind;
  struct Case {
    std::optional<std::string> header;
    std::uint64_t size;
    K kind;
    std::uint64_t first, last;
  } cases[] = {
      {std::nullopt, 100, K::Whole, 0, 0},
      {"bytes=0-", 100, K::Part, 0, 99},
      {"bytes=10-19", 100, K::Part, 10, 19},
      {"bytes=90-500", 100, K::Part, 90, 99},
      {"bytes=-30", 100, K::Part, 70, 99},
      {"bytes=-300", 100, K::Part, 0, 99},
      {"bytes=99-99", 100, K::Part, 99, 99},
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=100-200", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=20-10", 100, K::Whole, 0, 0},
      {"bytes=0-1,5-6", 100, K::Whole, 0, 0},
      {"items=0-1", 100, K::Whole, 0, 0},
      {"bytes=a-b", 100, K::Whole, 0, 0},
      {"bytes=-", 100, K::Whole, 0, 0},
      {"bytes=99999999999999999999-", 100, K::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    ByteRange range = byte_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.size);
    std::string what = c.header.value_or("(none)");
    EXPECT_EQ(range.kind, c.kind) << what;
    if (c.kind != K::Part) continue;
    EXPECT_EQ(range.first, c.first) << what;
    EXPECT_EQ(range.last, c.last) << what;
  }
}

}  // namespace
}  // namespace quorvane::shell
