/*
 * Tests export helpers and platform::replace_file. It covers cleaning a save name and deriving
 * save-dialog options from it, strict base64 decoding with exact error texts, and judging whether
 * PDF bytes are complete. It also covers waiting on a PDF file while asking a callback whether the
 * producing job ended. The replace_file tests check contents, mode, symlinks, failure cleanup and
 * read-only folders. Each test gets its own TempFolder, and names_in lists a folder's entries
 * sorted, so expected lists do not depend on directory order.
 */
#include "src/app/exports.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/no_web_files.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/replace_file.hpp"

#include "tests/support/temp_folder.hpp"
#include "tests/support/wait.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// Fixes the folder-name prefix for these tests; the base class makes the folder.
struct TempFolder : test_support::TempFolder {
  TempFolder() : test_support::TempFolder("qv-exports") {}
};

std::string read(const fs::path& p) { return test_support::read_file(p); }

// Binary mode keeps the bytes exactly as given.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // directory_iterator order is unspecified, so the entries are sorted before comparing.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(Exports, SaveNameCleaning) {
  struct Case {
    std::string name, cleaned, proposed;
    std::optional<std::string> label, extension;
  } cases[] = {
      {"Họp: tuần/1?.docx", "Họp  tuần 1 .docx", "Họp  tuần 1 .docx", "DOCX", "docx"},
      {"a\"b*c<d>e\\f|g", "a b c d e f g", "a b c d e f g", {}, {}},
      {"  bản ghi.srt  ", "  bản ghi.srt  ", "bản ghi.srt", "SRT  ", "srt  "},
      {"tab\there\x7f.md", "tab here .md", "tab here .md", "MD", "md"},
      {std::string("nul\0x", 5), "nul x", "nul x", {}, {}},
      {"\u0085x\u00a0.pdf", " x\u00a0.pdf", "x\u00a0.pdf", "PDF", "pdf"},  // U+0085 is a control
      {".bashrc", ".bashrc", ".bashrc", {}, {}},
      {"notes", "notes", "notes", {}, {}},
      {"ends.", "ends.", "ends.", "", ""},
      {"đơn.ñ", "đơn.ñ", "đơn.ñ", "Ñ", "ñ"},
  };
  for (auto& c : cases) {
    std::string cleaned = exports::clean_save_name(c.name);
    EXPECT_EQ(cleaned, c.cleaned) << c.name;
    auto options = exports::save_dialog_options(cleaned);
    EXPECT_EQ(options.proposed_name, c.proposed) << c.name;
    ASSERT_EQ(options.filter.has_value(), c.label.has_value()) << c.name;
    if (c.label) {
      EXPECT_EQ(options.filter->label, *c.label) << c.name;
      EXPECT_EQ(options.filter->extensions, std::vector<std::string>{*c.extension}) << c.name;
    }
  }
}

// Only the standard alphabet with '=' padding at the very end is accepted. Lengths of 2 and 3
// report padding, while 1 and 5 report length. Unused low bits must be zero: in "YR==", R is 17
// (010001), one byte uses its top two bits, and 0001 remains, so R is refused. Errors give the
// byte in decimal and its offset.
TEST(Exports, StrictBase64) {
  struct Case {
    std::string text;
    Result<std::string> expected;
  } cases[] = {
      {"", std::string()},
      {"eGluIGNow6Bv", std::string("xin chào")},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"YWJj\n", fail("Invalid symbol 10, offset 4.")},
      {"YW\nJj", fail("Invalid symbol 10, offset 2.")},
      {"!WJjY", fail("Invalid symbol 33, offset 0.")},
      {"!WJj!", fail("Invalid symbol 33, offset 4.")},  // a stray last byte is reported first
      {"YQ", fail("Invalid padding")},
      {"YQ=", fail("Invalid padding")},
      {"YWI", fail("Invalid padding")},
      {"YWJjZ", fail("Invalid input length: 5")},
      {"Y", fail("Invalid input length: 1")},
      {"YR==", fail("Invalid last symbol 82, offset 1.")},
      {"YWJ=", fail("Invalid last symbol 74, offset 2.")},
      {"Y===", fail("Invalid symbol 61, offset 1.")},
      {"====", fail("Invalid symbol 61, offset 0.")},
      {"YQ==YQ==", fail("Invalid symbol 61, offset 2.")},
      {"YQ=a", fail("Invalid symbol 61, offset 2.")},
      {"YQ===", fail("Invalid symbol 61, offset 2.")},
      {"YW-j", fail("Invalid symbol 45, offset 2.")},
      {"YW_j", fail("Invalid symbol 95, offset 2.")},
  };
  for (auto& c : cases) {
    auto got = exports::decode_base64(c.text);
    // The message shows the decoded text or the error, whichever came back.
    ASSERT_EQ(got.ok(), c.expected.ok()) << c.text << " -> " << (got ? *got : got.error());
    if (got) EXPECT_EQ(*got, *c.expected) << c.text;
    else EXPECT_EQ(got.error(), c.expected.error()) << c.text;
  }
}

// Complete means at least 17 bytes with "%%EOF" wholly inside the last 64. 5 bytes of marker plus
// 59 newlines fit in 64, while 60 newlines push the marker's first byte out.
TEST(Exports, PdfCompleteness) {
  struct Case {
    std::string bytes;
    bool complete;
  } cases[] = {
      {std::string(11, 'x') + "%%EOF", false},  // 16 bytes
      {std::string(12, 'x') + "%%EOF", true},   // 17 bytes
      {std::string(100, 'x') + "%%EOF" + std::string(59, '\n'), true},
      {std::string(100, 'x') + "%%EOF" + std::string(60, '\n'), false},
      {std::string(200, 'x'), false},
      {"", false},
  };
  for (auto& c : cases) EXPECT_EQ(exports::pdf_complete(c.bytes), c.complete) << c.bytes.size();
}

TEST(Exports, AwaitPdfWaitsForTheTrailerAndGivesUpOnAnEndedJob) {
  TempFolder dir;
  exports::PdfWait fast{std::chrono::milliseconds(5), test::kDeadline};
  fs::path pdf = dir.path / "a.pdf";
  write(pdf, "");
  // The file is finished only after the wait has looked at it unfinished a few times.
  std::atomic<int> looks{0};
  // The finished file is written only after the callback has run three times, proving the wait
  // polls an unfinished file repeatedly.
  std::thread writer([&] {
    test::eventually([&] { return looks.load() >= 3; }, test::kDeadline, std::chrono::milliseconds(1));
    write(pdf, "%PDF-1.5\n" + std::string(40, 'x') + "\n%%EOF\n");
  });
  // Counts each look and reports the job as still running.
  EXPECT_TRUE(exports::await_pdf(pdf, [&] { ++looks; return false; }, fast));
  writer.join();
  EXPECT_GE(looks.load(), 3);

  fs::path empty = dir.path / "b.pdf";
  write(empty, "%PDF-1.5 partial");
  // The job reports ending while the file is incomplete, so the fixed error comes back at once
  // instead of waiting to the deadline.
  auto ended = exports::await_pdf(empty, [] { return true; }, fast);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "Không tạo được file PDF");
  exports::PdfWait short_wait{std::chrono::milliseconds(5), std::chrono::milliseconds(30)};
  // The 30 ms bound makes the wait for a file that never appears fail quickly.
  EXPECT_FALSE(exports::await_pdf(dir.path / "never.pdf", [] { return false; }, short_wait));
}

TEST(ReplaceFile, WritesExactlyTheNewBytesAndKeepsTheMode) {
  TempFolder dir;
  fs::path target = dir.path / "notes.md";
  // The old content is longer than the new, so leftover tail bytes would show in the read.
  write(target, "a much longer old content");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(platform::replace_file(target, "new"));
  EXPECT_EQ(read(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Only the target remains in the folder, so no helper file is left behind.
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"notes.md"});

  ASSERT_TRUE(platform::replace_file(dir.path / "fresh.txt", ""));
  EXPECT_EQ(read(dir.path / "fresh.txt"), "");
}

TEST(ReplaceFile, FollowsASymlinkToItsFile) {
  TempFolder dir;
  fs::create_directory(dir.path / "real");
  write(dir.path / "real" / "file.txt", "old");
  // The relative link target resolves against the link's folder; the link stays a link while its
  // target gets the bytes.
  fs::create_symlink("real/file.txt", dir.path / "link.txt");
  ASSERT_TRUE(platform::replace_file(dir.path / "link.txt", "new"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "link.txt"));
  EXPECT_EQ(read(dir.path / "real" / "file.txt"), "new");
  // A link to a file not there yet creates that file.
  fs::create_symlink("real/later.txt", dir.path / "dangling.txt");
  ASSERT_TRUE(platform::replace_file(dir.path / "dangling.txt", "made"));
  EXPECT_EQ(read(dir.path / "real" / "later.txt"), "made");
}

TEST(ReplaceFile, AFailedReplaceLeavesNoTemporaryFile) {
  TempFolder dir;
  fs::create_directory(dir.path / "taken");
  write(dir.path / "taken" / "inside", "x");
  // A folder in the way fails with an OS error text and leaves nothing beside it.
  auto r = platform::replace_file(dir.path / "taken", "bytes");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"taken"});
  auto missing = platform::replace_file(dir.path / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing);
  // Parent folders are not created; the missing parent gives errno 2.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(ReplaceFile, WritesInPlaceWhereTheFolderTakesNoNewFile) {
  // Root ignores folder permission bits, so the folder cannot be made unwritable.
  if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind root";
  TempFolder dir;
  fs::path target = dir.path / "file.txt";
  write(target, "old content");
  ::chmod(dir.path.c_str(), 0555);
  auto r = platform::replace_file(target, "new");
  ::chmod(dir.path.c_str(), 0755);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read(target), "new");
}
