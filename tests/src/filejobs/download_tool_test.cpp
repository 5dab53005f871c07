// The pinned download tool: fetched from the release stand-in, checked against the build's pin,
// checked again before every run, one provisioning at a time, nothing half-written left behind.
#include "src/filejobs/download_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/standins/release.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::link_audio {
namespace {

namespace fs = std::filesystem;
using standins::FileAnswer;
using standins::ReleaseServer;
using test_support::read_file;
using test_support::TempFolder;

// The name searched for in the sums list and the name the tool is installed under.
constexpr const char* kName = "yt-dlp_linux";

// A shell-script head padded to the wanted size with letters a to w, so the body varies byte by
// byte.
std::string tool_bytes(std::size_t size) {
  std::string bytes = "#!/bin/sh\necho tool\n";
  while (bytes.size() < size) bytes.push_back(static_cast<char>('a' + bytes.size() % 23));
  return bytes;
}

// Pins the tool to the local release server's version and digest; plain http is allowed because
// that server speaks http, and the 2-second read wait makes stalls fail fast.
ToolConfig config_for(const ReleaseServer& release) {
  ToolConfig c;
  c.release = release.release_base();
  c.version = release.version;
  c.sha256 = release.digest;
  c.tool_name = kName;
  c.allow_http = true;
  c.read_wait = std::chrono::seconds(2);
  c.connect_wait = std::chrono::seconds(30);
  return c;
}

// Lists names in a folder; an error such as a missing folder ends the listing with what was
// gathered, so an absent folder counts as empty.
std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename());
  return names;
}

// Progress callbacks may come from another thread, so every access to seen holds the mutex and
// copy hands the test a snapshot.
struct Percents {
  std::mutex lock;
  std::vector<int> seen;
  std::function<void(std::uint8_t)> callback() {
    return [this](std::uint8_t p) {
      std::lock_guard guard(lock);
      seen.push_back(p);
    };
  }
  std::vector<int> copy() {
    std::lock_guard guard(lock);
    return seen;
  }
};

// Waits for the ensure_tool task through run_task and gives back its result.
Result<fs::path> ensure(const fs::path& folder, std::function<void(std::uint8_t)> progress,
                        const std::atomic<bool>& cancel) {
  return test::run_task(ensure_tool(folder, std::move(progress), cancel));
}

// The tool config is global state, so each test saves it first and restores it in TearDown; tools_
// lies two levels below a fresh folder that does not yet hold it.
class DownloadTool : public ::testing::Test {
 protected:
  void TearDown() override { set_tool_config(saved_); }
  ToolConfig saved_ = tool_config();
  TempFolder temp_{"qv-tool"};
  fs::path tools_ = temp_.path / "data" / "tools";
  std::atomic<bool> cancel_{false};
};

TEST(ExpectedSha256, ReadsTheLineForTheName) {
  // 64 characters is the length of a SHA-256 hex digest; short_d and long_d are each one character
  // off.
  const std::string d(64, 'a'), D(64, 'A'), e(64, 'e'), short_d(63, 'c'), long_d(65, 'c');
  struct Case {
    std::string sums;
    std::optional<std::string> expected;
  } cases[] = {
      {d + "  yt-dlp_linux\n", d},
      {d + " *yt-dlp_linux\n", d},
      {D + "  yt-dlp_linux\r\n", d},                     // capitals lowered, carriage return dropped
      {d + "  yt-dlp_linux.zip\n", std::nullopt},        // another file
      {d + "  YT-DLP_LINUX\n", std::nullopt},            // case matters
      {short_d + "  yt-dlp_linux\n" + e + "  yt-dlp_linux\n", e},  // a 63-character field is passed over
      {long_d + "  yt-dlp_linux\n", std::nullopt},
      {e + "  yt-dlp_linux\n" + d + "  yt-dlp_linux\n", e},         // the first match wins
      {d + "\xE2\x80\x83yt-dlp_linux", d},  // Unicode white space, no final line feed
      {"yt-dlp_linux\n", std::nullopt},
      {"", std::nullopt},
  };
  // expected_sha256 gives the lowercase digest from the first line whose name field matches the
  // tool name exactly, or nullopt.
  for (const auto& c : cases) EXPECT_EQ(expected_sha256(c.sums, kName), c.expected) << c.sums;
}

TEST(ToolConfigDefaults, NameThePinnedReleaseNotLatest) {
  ToolConfig c = tool_config();
  EXPECT_FALSE(c.allow_http);
  EXPECT_EQ(c.max_redirects, 5);
  EXPECT_EQ(c.connect_wait, std::chrono::seconds(20));
  EXPECT_EQ(c.read_wait, std::chrono::seconds(60));
  EXPECT_TRUE(c.tool_name == "yt-dlp_linux" || c.tool_name == "yt-dlp_linux_aarch64");
  c.version = "2025.01.01";
  // release_address appends "/" and the version to the release base.
  EXPECT_EQ(release_address(c), c.release + "/2025.01.01");
  EXPECT_EQ(c.release.find("latest"), std::string::npos);
}

TEST_F(DownloadTool, DownloadsChecksAndInstallsTheTool) {
  // Once with a declared length, once chunked, where no length is sent.
  for (bool chunked : {false, true}) {
    TempFolder temp("qv-tool");
    fs::path tools = temp.path / "tools";
    ReleaseServer release("2025.01.01", kName, tool_bytes(1 << 20));
    if (chunked) {
      FileAnswer a;
      a.body = release.tool_bytes;
      a.chunk = 64 * 1024;
      release.files.set(release.tool_path(), a);
    }
    set_tool_config(config_for(release));
    Percents percents;
    auto tool = ensure(tools, percents.callback(), cancel_);
    ASSERT_TRUE(tool) << tool.error();
    EXPECT_EQ(*tool, tools / kName);
    EXPECT_TRUE(read_file(*tool) == release.tool_bytes);
    struct stat st {};
    ASSERT_EQ(::stat(tool->c_str(), &st), 0);
    // The installed tool has mode 0755 and no other permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(entries(tools), std::vector<std::string>{kName});  // no temporary file left
    auto seen = percents.copy();
    // Progress starts at 0, ends at 100 and never goes down.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    if (chunked) EXPECT_EQ(seen[1], 100);  // no length: the first piece is all there is to know
    else EXPECT_GT(seen.size(), 4u);      // pieces of 64 KiB of 1 MiB rise step by step
    // A first install asks once for the sums list and once for the tool.
    EXPECT_EQ(release.files.requests(release.sums_path()), 1);
    EXPECT_EQ(release.files.requests(release.tool_path()), 1);

    // Present and intact: hashed, used, nothing asked of the network.
    auto again = ensure(tools, percents.callback(), cancel_);
    ASSERT_TRUE(again) << again.error();
    // Still two requests in all: the second call hashed the local file and made none.
    EXPECT_EQ(release.files.total_requests(), 2);
  }
}

TEST_F(DownloadTool, WithoutAPinNothingIsRequested) {
  ReleaseServer release("2025.01.01", kName, tool_bytes(4096));
  // An empty pin, a short one and 64 non-hex characters all fail as unverified before any request
  // and before the tools folder is made.
  for (std::string pin : {std::string(), std::string("abc"), std::string(64, 'z')}) {
    ToolConfig c = config_for(release);
    c.sha256 = pin;
    set_tool_config(c);
    auto tool = ensure(tools_, nullptr, cancel_);
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), kToolUnverified);
  }
  EXPECT_EQ(release.files.total_requests(), 0);
  EXPECT_FALSE(fs::exists(tools_));
}

TEST_F(DownloadTool, SumsThatDisagreeWithThePinStopBeforeTheTool) {
  ReleaseServer release("2025.01.01", kName, tool_bytes(4096));
  struct Case {
    std::string sums;
  } cases[] = {
      {release.sums_for(std::string(64, 'c'))},         // the list names other bytes
      {std::string(64, 'a') + "  yt-dlp_macos\n"},      // no line for the tool
  };
  set_tool_config(config_for(release));
  // Each case replaces the sums answer; both kinds of disagreement stop with kToolUnverified, and
  // the tool itself is never requested.
  for (const auto& c : cases) {
    FileAnswer sums;
    sums.body = c.sums;
    release.files.set(release.sums_path(), sums);
    auto tool = ensure(tools_, nullptr, cancel_);
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error(), kToolUnverified);
  }
  EXPECT_EQ(release.files.requests(release.tool_path()), 0);
  EXPECT_TRUE(entries(tools_).empty());
}

TEST_F(DownloadTool, BytesThatDisagreeWithThePinLeaveNothing) {
  ReleaseServer release("2025.01.01", kName, tool_bytes(200'000));
  // The sums list agrees with the pin, the body does not: one byte differs.
  FileAnswer wrong;
  wrong.body = release.tool_bytes;
  // Flips the low bit of one byte, so only hashing the downloaded body can find the change.
  wrong.body[1000] ^= 1;
  release.files.set(release.tool_path(), wrong);
  set_tool_config(config_for(release));
  auto tool = ensure(tools_, nullptr, cancel_);
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), kToolCorrupt);
  EXPECT_TRUE(entries(tools_).empty());

  // The next use downloads again.
  FileAnswer right;
  right.body = release.tool_bytes;
  release.files.set(release.tool_path(), right);
  // The failed attempt left no tool, so this call downloads and installs afresh.
  auto retried = ensure(tools_, nullptr, cancel_);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_TRUE(read_file(*retried) == release.tool_bytes);
}

TEST_F(DownloadTool, FailedDownloadsLeaveNoTemporaryFile) {
  ReleaseServer release("2025.01.01", kName, tool_bytes(1 << 20));
  set_tool_config(config_for(release));
  struct Case {
    const char* what;
    FileAnswer answer;
    const char* error;
  };
  FileAnswer stall;
  stall.body = release.tool_bytes;
  // Thirty seconds before the head, far beyond the 2-second read wait.
  stall.stall = std::chrono::seconds(30);
  FileAnswer cut;
  cut.body = release.tool_bytes;
  // The connection closes after 300,000 of the 1,048,576 bytes.
  cut.cut_after = 300'000;
  FileAnswer silent_body;  // the head, then silence
  silent_body.body = release.tool_bytes;
  silent_body.gap = std::chrono::seconds(30);
  FileAnswer missing;
  missing.status = 404;
  missing.body = "gone";
  FileAnswer server_error;
  server_error.status = 503;
  // Each failure gives kToolUnreachable and leaves the tools folder empty.
  for (const auto& c : {Case{"stall before head", stall, kToolUnreachable}, Case{"cut", cut, kToolUnreachable},
                        Case{"head then silence", silent_body, kToolUnreachable},
                        Case{"404", missing, kToolUnreachable}, Case{"503", server_error, kToolUnreachable}}) {
    release.files.set(release.tool_path(), c.answer);
    auto tool = ensure(tools_, nullptr, cancel_);
    ASSERT_FALSE(tool) << c.what;
    EXPECT_EQ(tool.error(), c.error) << c.what;
    EXPECT_TRUE(entries(tools_).empty()) << c.what;
  }
  // A missing sums list fails the same way as a failed tool download.
  FileAnswer sums_missing;
  sums_missing.status = 404;
  release.files.set(release.sums_path(), sums_missing);
  auto tool = ensure(tools_, nullptr, cancel_);
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), kToolUnreachable);
}

TEST_F(DownloadTool, CancelDuringTheDownloadLeavesNothing) {
  ReleaseServer release("2025.01.01", kName, tool_bytes(1 << 20));
  FileAnswer drip;
  drip.body = release.tool_bytes;
  // 16 KiB every 200 ms: 64 pieces take about 12.8 s, leaving time to cancel midway.
  drip.piece = 16 * 1024;
  drip.gap = std::chrono::milliseconds(200);
  release.files.set(release.tool_path(), drip);
  set_tool_config(config_for(release));
  Percents percents;
  auto running = test::start_task(ensure_tool(tools_, percents.callback(), cancel_));
  // Two progress reports mean the download is under way before the flag is set.
  ASSERT_TRUE(test::eventually([&] { return percents.copy().size() >= 2; }));
  cancel_ = true;
  auto tool = running.get();
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), kCancelled);
  EXPECT_TRUE(entries(tools_).empty());
}

TEST_F(DownloadTool, TwoCallersShareOneDownload) {
  ReleaseServer release("2025.01.01", kName, tool_bytes(512 * 1024));
  FileAnswer drip;
  drip.body = release.tool_bytes;
  // 32 KiB every 20 ms: 16 pieces, about 0.32 s for the whole body.
  drip.piece = 32 * 1024;
  drip.gap = std::chrono::milliseconds(20);
  release.files.set(release.tool_path(), drip);
  set_tool_config(config_for(release));
  auto first = test::start_task(ensure_tool(tools_, nullptr, cancel_));
  auto second = test::start_task(ensure_tool(tools_, nullptr, cancel_));
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // One tool request for both callers, and a single file installed.
  EXPECT_EQ(release.files.requests(release.tool_path()), 1);
  EXPECT_TRUE(read_file(*a) == release.tool_bytes);
  EXPECT_EQ(entries(tools_), std::vector<std::string>{kName});
}

TEST_F(DownloadTool, AChangedToolIsFetchedAgainBeforeTheRun) {
  ReleaseServer release("2025.01.01", kName, tool_bytes(100'000));
  set_tool_config(config_for(release));
  auto tool = ensure(tools_, nullptr, cancel_);
  ASSERT_TRUE(tool) << tool.error();
  {
    // One appended byte makes the file's hash disagree with the pin.
    std::ofstream append(*tool, std::ios::app | std::ios::binary);
    append << 'x';
  }
  auto checked = ensure(tools_, nullptr, cancel_);
  ASSERT_TRUE(checked) << checked.error();
  // The changed file caused a second download, which replaced it with the pinned bytes.
  EXPECT_EQ(release.files.requests(release.tool_path()), 2);
  EXPECT_TRUE(read_file(*checked) == release.tool_bytes);

  // A symbolic link in the tool's place is not trusted either, even to the right bytes.
  fs::path elsewhere = temp_.path / "elsewhere";
  fs::copy_file(*checked, elsewhere);
  fs::remove(*checked);
  // A symbolic link to a copy with the right bytes.
  fs::create_symlink(elsewhere, *checked);
  auto replaced = ensure(tools_, nullptr, cancel_);
  ASSERT_TRUE(replaced) << replaced.error();
  // A third download put a regular file back in the tool's place.
  EXPECT_FALSE(fs::is_symlink(*replaced));
  EXPECT_EQ(release.files.requests(release.tool_path()), 3);
}

TEST_F(DownloadTool, TheProductPolicyRefusesPlainHttpAndFileRedirects) {
  ReleaseServer release("2025.01.01", kName, tool_bytes(100'000));
  // The product's policy (https only) against a release served over plain http: libcurl refuses the
  // first request, the server sees nothing.
  ToolConfig product = config_for(release);
  product.allow_http = false;
  set_tool_config(product);
  auto refused = ensure(tools_, nullptr, cancel_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kToolUnreachable);
  EXPECT_EQ(release.files.total_requests(), 0);

  // Redirects are limited the same way: a redirect to file:// is not followed even though the file
  // it names holds the pinned bytes, which would otherwise be installed.
  fs::path local = temp_.path / "local-tool";
  std::ofstream(local, std::ios::binary) << release.tool_bytes;
  set_tool_config(config_for(release));
  FileAnswer to_file;
  to_file.status = 302;
  // A redirect to a local file that holds the pinned bytes.
  to_file.location = "file://" + local.string();
  release.files.set(release.tool_path(), to_file);
  auto tool = ensure(tools_, nullptr, cancel_);
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), kToolUnreachable);
  EXPECT_TRUE(entries(tools_).empty());

  // Over https, as the product fetches: the pinned tool installs; a redirect from there to plain
  // http is refused by libcurl before the http server is asked, though it serves the right bytes.
  auto tls = standins::TlsFiles::make(temp_.path.string());
  ReleaseServer secure("2025.01.01", kName, release.tool_bytes, &tls);
  ToolConfig over_tls = config_for(secure);
  over_tls.allow_http = false;
  over_tls.ca_file = tls.certificate;
  set_tool_config(over_tls);
  fs::path secure_tools = temp_.path / "secure-tools";
  auto secured = ensure(secure_tools, nullptr, cancel_);
  ASSERT_TRUE(secured) << secured.error();
  EXPECT_TRUE(read_file(*secured) == release.tool_bytes);
  fs::remove(*secured);
  standins::FileServer plain;
  FileAnswer plain_tool;
  plain_tool.body = release.tool_bytes;
  plain.set("/tool", plain_tool);
  FileAnswer to_http;
  to_http.status = 302;
  to_http.location = plain.base_url() + "/tool";
  secure.files.set(secure.tool_path(), to_http);
  auto downgraded = ensure(secure_tools, nullptr, cancel_);
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error(), kToolUnreachable);
  EXPECT_EQ(plain.total_requests(), 0);
  EXPECT_TRUE(entries(secure_tools).empty());
  // Back to plain http for the redirect-chain cases.
  set_tool_config(config_for(release));

  // At most five redirects.
  auto chain = [&](int hops) {
    for (int i = 0; i < hops; ++i) {
      FileAnswer hop;
      hop.status = 302;
      hop.location = release.files.base_url() + "/hop" + std::to_string(i + 1);
      release.files.set(i == 0 ? release.tool_path() : "/hop" + std::to_string(i), hop);
    }
    FileAnswer end;
    end.body = release.tool_bytes;
    release.files.set("/hop" + std::to_string(hops), end);
  };
  // Six redirects exceed the limit of five, so /hop6 is never asked.
  chain(6);
  auto six = ensure(tools_, nullptr, cancel_);
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), kToolUnreachable);
  EXPECT_EQ(release.files.requests("/hop6"), 0);
  // chain(5) rewrites the tool path and /hop1 to /hop5; /hop5 now serves the body after five
  // redirects.
  chain(5);
  auto five = ensure(tools_, nullptr, cancel_);
  ASSERT_TRUE(five) << five.error();
  EXPECT_TRUE(read_file(*five) == release.tool_bytes);
}

}  // namespace
}  // namespace quorvane::link_audio
