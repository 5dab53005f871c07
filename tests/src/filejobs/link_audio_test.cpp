// Link audio as the page gets it: the link checked, the pinned tool provisioned from the release
// stand-in, the tool (the scripted stand-in, and Debian's real yt-dlp) run against a media server,
// progress items, the verdict and the file left in the "links" folder.
#include "src/filejobs/link_audio.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "tests/standins/release.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::link_audio {
namespace {

namespace fs = std::filesystem;
using standins::FileAnswer;
using standins::FileServer;
using standins::ReleaseServer;
using test_support::read_file;
using test_support::TempFolder;

// Shared expected answer for the live or premiere error lines; Verdicts also expects it whenever
// the tool ends without naming an acceptable file in the links folder, for example on exit 0 with
// no file line, after a kill, or with a path outside.
const std::string kLive = "Video đang phát trực tiếp hoặc chưa công chiếu. Hãy thử lại khi đã có bản ghi.";
// Expected for the 404 and "Video unavailable" lines, and in the real-tool test for a path the
// media server does not have.
const std::string kNotFound = "Không tìm thấy video: link có thể đã bị xoá hoặc bị chặn ở khu vực này.";

std::string fake_tool_bytes() { return read_file(fs::path(QUORVANE_SOURCE_ROOT) / "tests/standins/fake-yt-dlp"); }

// A short AAC tone in M4A, made once by ffmpeg.
const std::string& talk_m4a() {
  // Built once per process: the temporary path carries the pid so parallel test processes do not
  // clash, and the file is removed once read. A missing ffmpeg or a failed run throws, so every
  // test that needs the tone fails at its first use.
  static const std::string bytes = [] {
    auto missing = test::missing_program("ffmpeg", "ffmpeg");
    if (missing) throw std::runtime_error(*missing);
    std::string out = "/tmp/qv-talk-" + std::to_string(::getpid()) + ".m4a";
    // Two seconds of a 440 Hz sine encoded as AAC; the output path is single-quoted for the shell.
    std::string command = "ffmpeg -loglevel error -y -f lavfi -i sine=frequency=440:duration=2 -c:a aac '" + out + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed");
    std::string data = read_file(out);
    fs::remove(out);
    return data;
  }();
  return bytes;
}

// Collects the (stage, percent) pairs the task reports. The callback may run on another thread
// than the test, so every read and write of `seen` holds `lock`.
struct Items {
  std::mutex lock;
  std::vector<std::pair<std::string, int>> seen;
  // The callback captures `this`, so an Items must outlive the task it is handed to.
  Progress callback() {
    return [this](const LinkProgress& p) {
      std::lock_guard guard(lock);
      seen.emplace_back(p.stage, p.percent);
    };
  }
  std::vector<std::pair<std::string, int>> copy() {
    std::lock_guard guard(lock);
    return seen;
  }
  // Percents of one stage in the order they arrived, taken from a locked copy.
  std::vector<int> of(const std::string& stage) {
    std::vector<int> out;
    for (auto& [s, p] : copy())
      if (s == stage) out.push_back(p);
    return out;
  }
};

class LinkAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (temp_.path / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (temp_.path / "cache").c_str(), 1);
    ::setenv("FAKE_YTDLP_SCENARIO", scenario_.c_str(), 1);
    ::setenv("FAKE_YTDLP_ARGV", argv_log_.c_str(), 1);
    FileAnswer talk;
    talk.body = talk_m4a();
    talk.content_type = "audio/mp4";
    // The media server answers /talk.m4a with the tone, labelled audio/mp4.
    media_.set("/talk.m4a", talk);
    use_tool(fake_tool_bytes());
  }
  void TearDown() override {
    set_tool_config(saved_);
    ::unsetenv("FAKE_YTDLP_SCENARIO");
    ::unsetenv("FAKE_YTDLP_ARGV");
  }
  void use_tool(std::string bytes) {
    release_ = std::make_unique<ReleaseServer>("2023.03.04", "yt-dlp_linux", std::move(bytes));
    ToolConfig c;
    c.release = release_->release_base();
    c.version = release_->version;
    c.sha256 = release_->digest;
    c.tool_name = "yt-dlp_linux";
    c.allow_http = true;
    set_tool_config(c);
  }
  void scenario(const std::string& script) { std::ofstream(scenario_) << script; }
  // Where the tests expect downloads: under the cache home set in SetUp.
  fs::path links() const { return temp_.path / "cache" / "local.quorvane.desktop" / "links"; }
  std::string link() const { return media_.base_url() + "/talk.m4a"; }
  // Runs the fetch to completion on the calling thread; with no Items an empty Progress is passed.
  Result<file_job::AudioFile> fetch_now(const std::string& url, Items* items = nullptr) {
    return test::run_task(fetch_link_audio(url, items ? items->callback() : Progress()));
  }
  // A missing folder, or an error while listing, ends the loop, so "empty" also covers a folder
  // that was never made.
  std::vector<std::string> in_links() const {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(links(), error), end; !error && it != end; it.increment(error))
      names.push_back(it->path().filename());
    return names;
  }

  // Members are built in declaration order: the config is saved before anything changes it, and
  // `temp_` exists before the two paths built from it.
  ToolConfig saved_ = tool_config();
  TempFolder temp_{"qv-links"};
  fs::path scenario_ = temp_.path / "scenario.sh";
  fs::path argv_log_ = temp_.path / "argv.log";
  FileServer media_;
  std::unique_ptr<ReleaseServer> release_;
};

// Each row is one line of the tool's error output and the answer expected for it; an unknown line
// and an empty one both get the generic answer.
TEST(FriendlyError, FirstMatchingRowAnswers) {
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"ERROR: Sign in to confirm you're not a bot", "YouTube đang tạm chặn mạng của bạn. Hãy đổi mạng khác hoặc thử lại sau ít phút."},
      {"ERROR: Unsupported URL: x", "Link này không chứa video hay âm thanh nào Quorvane đọc được."},
      {"ERROR: 'x' is not a valid URL", "Link này không chứa video hay âm thanh nào Quorvane đọc được."},
      {"ERROR: This video is PRIVATE", "Video này cần đăng nhập hoặc ở chế độ riêng tư. Hãy tải file về máy rồi chọn file."},
      {"ERROR: use --cookies", "Video này cần đăng nhập hoặc ở chế độ riêng tư. Hãy tải file về máy rồi chọn file."},
      {"ERROR: Premieres in 2 hours", kLive.c_str()},
      {"is live", kLive.c_str()},
      {"ERROR: unable to download video data: HTTP Error 404", kNotFound.c_str()},
      {"ERROR: Video unavailable", kNotFound.c_str()},
      {"ERROR: File is larger than max-filesize", "Âm thanh trong link lớn hơn 500 MB. Hãy tải về, cắt nhỏ rồi chọn file."},
      {"ERROR: Connection reset", "Mất kết nối khi lấy âm thanh. Hãy kiểm tra mạng rồi thử lại."},
      {"ERROR: Read TIMED OUT", "Mất kết nối khi lấy âm thanh. Hãy kiểm tra mạng rồi thử lại."},
      {"ERROR: something else", "Không lấy được âm thanh từ link này. Hãy thử link khác hoặc tải file về rồi chọn file."},
      {"", "Không lấy được âm thanh từ link này. Hãy thử link khác hoặc tải file về rồi chọn file."},
  };
  for (const auto& c : cases) EXPECT_EQ(friendly_error(c.line), c.answer) << c.line;
}

// Rows: forbidden file-name characters become spaces, whitespace runs collapse and are trimmed,
// C0/DEL/C1 controls go, and the result is capped at 120 characters. A title with nothing left, or
// an empty title, gets the default name.
TEST(CleanName, MakesAFileName) {
  // 130 characters, cut to 120.
  std::string long_title(130, 'x');
  struct Case {
    std::string title, name;
  } cases[] = {
      {"a/b\\c:d*e?f\"g<h>i|j", "a b c d e f g h i j"},
      {"  Họp   tuần\t1\n", "Họp tuần 1"},
      {"a\x01" "b\x7f" "c\xC2\x85" "d", "a b c d"},  // C0, DEL and C1 controls
      {long_title, std::string(120, 'x')},
      {std::string(118, 'x') + "ểểể", std::string(118, 'x') + "ểể"},  // characters, not bytes
      {"/\\:*?\"<>| ", "Âm thanh từ link"},
      {"", "Âm thanh từ link"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.title), c.name) << c.title;
}

// Cases: empty and blank input, an upper-case scheme, other schemes, a space or a Unicode space
// inside, and no scheme at all.
TEST_F(LinkAudio, RefusesWhatIsNotALink) {
  for (std::string url : {"", "   ", "HTTPS://example.com/a", "ftp://example.com/a", "file:///etc/hostname",
                          "https://example.com/a b", "https://example.com/a\xE2\x80\x83" "b", "example.com"}) {
    auto answer = fetch_now(url);
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error(), kBadLink) << url;
  }
  // No request reached the release server, so each refusal came before any tool provisioning.
  EXPECT_EQ(release_->files.total_requests(), 0);
}

TEST_F(LinkAudio, DownloadsTheAudioWithProgress) {
  // Traced: "P 500 1000" gives 50, "P 333 1000" gives 33, and "P 2000 1000" is capped at 100. The
  // lines with a non-number, a zero total or a missing total add nothing, so downloading reads {0,
  // 50, 33, 100}. The title "Họp: tuần/1" loses its colon and slash.
  scenario(R"(out "T 12.5 Họp: tuần/1"
out "P 500 1000"
out "P 333 1000"
out "P 2000 1000"
out "P x 1000"
out "P 5 0"
out "P 5 x"
out "P 5"
fetch talk m4a
out "F $file"
)");
  Items items;
  // Leading blanks, a tab and a Unicode space, and a trailing newline are stripped: `source_url`
  // below equals the bare link.
  std::string padded = std::string(" \t\xE2\x80\x83") + link() + "\n ";
  auto answer = fetch_now(padded, &items);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->name, "Họp tuần 1.m4a");
  EXPECT_EQ(answer->source_url, link());
  EXPECT_EQ(answer->duration_seconds, 12.5);
  EXPECT_EQ(answer->size, talk_m4a().size());
  // The file is named by the output template from the id and extension, not by the title.
  EXPECT_EQ(fs::path(answer->path), links() / "talk.m4a");
  EXPECT_TRUE(read_file(links() / "talk.m4a") == talk_m4a());

  // Tool provisioning reports the "preparing" stage from 0 to 100.
  auto preparing = items.of("preparing");
  ASSERT_FALSE(preparing.empty());
  EXPECT_EQ(preparing.front(), 0);
  EXPECT_EQ(preparing.back(), 100);
  EXPECT_EQ(items.of("downloading"), (std::vector<int>{0, 50, 33, 100}));

  // The tool ran with exactly these arguments, and never with --update.
  std::ifstream log(argv_log_);
  std::vector<std::string> argv;
  for (std::string line; std::getline(log, line);) argv.push_back(line);
  // 524288000 is 500 × 1024 × 1024, the limit named in the too-large message. Ids are cut to 60
  // characters, and the link follows "--".
  std::vector<std::string> expected = {
      "--no-playlist", "--no-warnings", "--no-config", "--newline", "--progress", "--no-part", "--no-mtime",
      "--format", "bestaudio[ext=m4a]/bestaudio/best[height<=480]/best", "--max-filesize", "524288000",
      "--match-filter", "!is_live", "--progress-template",
      "download:P %(progress.downloaded_bytes)s %(progress.total_bytes,total_bytes_estimate)s", "--print",
      "video:T %(duration)s %(title)s", "--print", "after_move:F %(filepath)s", "--output",
      (links() / "%(id).60s.%(ext)s").string(), "--", link()};
  EXPECT_EQ(argv, expected);

  // The tool is not fetched again for the next call; the previous download is removed.
  scenario("fetch other webm\nout \"T NA\"\nout \"F $file\"\n");
  auto next = fetch_now(link());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->name, "Âm thanh từ link.webm");
  EXPECT_EQ(in_links(), std::vector<std::string>{"other.webm"});
  // The release was asked for the tool once across both calls.
  EXPECT_EQ(release_->files.requests(release_->tool_path()), 1);
}

TEST_F(LinkAudio, Verdicts) {
  // Rows also show that the last error line decides the answer and that a file named before a
  // failing exit is dropped. A duration of exactly 18000 s (5 h) passes, while 18000.5 s is
  // refused during the script's `sleep 600`. A path outside the folder, a link, a FIFO or the
  // folder itself is never accepted.
  struct Case {
    const char* what;
    std::string script;
    std::string error;  // empty: success with `name`
    std::string name;
  } cases[] = {
      {"exit 0, no file, no error line", "out \"T 10 x\"\n", kLive, ""},
      {"last error line", "err \"ERROR: Video unavailable\"\nerr \"ERROR: Unsupported URL\"\nexit 1\n",
       "Link này không chứa video hay âm thanh nào Quorvane đọc được.", ""},
      {"file printed, then failure", "fetch talk m4a\nout \"F $file\"\nerr \"ERROR: HTTP Error 404\"\nexit 1\n",
       kNotFound, ""},
      {"killed by a signal", "fetch talk m4a\nout \"F $file\"\nkill -9 $$\n", kLive, ""},
      {"duration without a title", "out \"T 12\"\nfetch talk m4a\nout \"F $file\"\n", "", "Âm thanh từ link.m4a"},
      {"duration that is no number", "out \"T NA talk\"\nfetch talk m4a\nout \"F $file\"\n", "", "talk.m4a"},
      {"no extension", "fetch talk ''\nmv \"$file\" \"$links/talk\"\nout \"T 3 My talk\"\nout \"F $links/talk\"\n", "",
       "My talk.m4a"},
      {"exactly five hours", "out \"T 18000 long\"\nfetch talk m4a\nout \"F $file\"\n", "", "long.m4a"},
      {"over five hours", "out \"T 18000.5 long\"\nsleep 600\nfetch talk m4a\nout \"F $file\"\n",
       "Video dài hơn 5 giờ. Hãy chọn đoạn ngắn hơn.", ""},
      {"file outside: system file", "out \"F /etc/hostname\"\n", kLive, ""},
      {"file outside: parent", "fetch talk m4a\necho x > \"$links/../x\"\nout \"F $links/../x\"\n", kLive, ""},
      {"file outside: symbolic link", "fetch talk m4a\nln -s \"$file\" \"$links/link.m4a\"\nout \"F $links/link.m4a\"\n",
       kLive, ""},
      {"file outside: FIFO", "mkfifo \"$links/pipe.m4a\"\nout \"F $links/pipe.m4a\"\n", kLive, ""},
      {"file outside: the folder", "out \"F $links\"\n", kLive, ""},
      // Lines end at 64 KiB: a 1 MiB line does not stop the reading; a file line that would name the
      // file only after 64 KiB of slashes is cut before it does.
      {"overlong line, then the file", "fetch talk m4a\nhead -c 1048576 /dev/zero | tr '\\0' x\necho\nout \"F $file\"\n", "",
       "Âm thanh từ link.m4a"},
      {"file line cut at 64 KiB",
       "fetch talk m4a\nprintf 'F %s' \"$links\"\nhead -c 70000 /dev/zero | tr '\\0' /\nprintf 'talk.m4a\\n'\n", kLive, ""},
  };
  // Each pass rewrites the script and fetches the same link.
  for (const auto& c : cases) {
    scenario(c.script);
    auto answer = fetch_now(link());
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << c.what << ": " << answer.error();
      EXPECT_EQ(answer->name, c.name) << c.what;
    } else {
      ASSERT_FALSE(answer) << c.what;
      EXPECT_EQ(answer.error(), c.error) << c.what;
      EXPECT_TRUE(in_links().empty()) << c.what;  // a failed call leaves nothing in the folder
    }
  }
}

// The script leaves a background child holding the tool's output open and writes the child's pid
// to a file.
TEST_F(LinkAudio, CancelEndsTheWholeTool) {
  // The tool works in a second process that holds the output open, as the one-file release does.
  fs::path child_pid = temp_.path / "child.pid";
  scenario("fetch talk m4a\nout \"F $file\"\nout \"P 10 100\"\n(sleep 600; echo late) &\necho $! > '" +
           child_pid.string() + "'\nwait\n");
  Items items;
  auto running = test::start_task(fetch_link_audio(link(), items.callback()));
  // Progress 10 shows the tool is running, so the cancel below lands mid-run.
  ASSERT_TRUE(test::eventually([&] { return !items.of("downloading").empty() && items.of("downloading").back() == 10; }));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(child_pid) && fs::file_size(child_pid) > 0; }));
  pid_t child = std::stoi(read_file(child_pid));
  // The cancel takes no handle: it acts on whatever link fetch is running.
  cancel_link_audio();
  ASSERT_EQ(running.wait_for(test::kDeadline), std::future_status::ready);
  auto answer = running.get();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kCancelled);
  EXPECT_TRUE(in_links().empty());
  // Nothing of the tool's group is left running.
  EXPECT_TRUE(test::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    return text.empty() || text.find(") Z") != std::string::npos;
  }));
  EXPECT_EQ(test::live_children("yt-dlp"), 0);

  // Another caller of the provisioning (the caption fallback) passes its own flag: the stale cancel
  // of a link download does not stop its tool download.
  ASSERT_TRUE(CANCELLED.load());
  std::atomic<bool> own_flag{false};
  fs::path other_tools = temp_.path / "other-tools";
  // A fresh folder forces a new tool download, and the passed flag, not the set global one,
  // decides cancelling.
  auto provisioned = test::run_task(ensure_tool(other_tools, nullptr, own_flag));
  ASSERT_TRUE(provisioned) << provisioned.error();
  EXPECT_TRUE(read_file(*provisioned) == release_->tool_bytes);

  // A stale cancel does not reach the next call.
  scenario("fetch talk m4a\nout \"F $file\"\n");
  // Succeeds although the global flag was set before it started.
  auto next = fetch_now(link());
  EXPECT_TRUE(next) << next.error();
}

TEST_F(LinkAudio, ASecondCallIsBusyWhileTheFirstPreparesOrRuns) {
  // The first call is still downloading the tool.
  FileAnswer drip;
  drip.body = release_->tool_bytes;
  drip.piece = 64;
  drip.gap = std::chrono::milliseconds(100);
  release_->files.set(release_->tool_path(), drip);
  scenario("fetch talk m4a\nout \"F $file\"\n");
  Items items;
  auto first = test::start_task(fetch_link_audio(link(), items.callback()));
  // Two "preparing" items show provisioning has begun.
  ASSERT_TRUE(test::eventually([&] { return items.of("preparing").size() >= 2; }));
  auto second = fetch_now(link());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kBusy);
  cancel_link_audio();
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kCancelled);

  // The first call's tool is running: the second neither runs nor touches its folder.
  fs::path go = temp_.path / "go";
  // The script fetches, reports 50%, and then waits until the test creates `go`.
  scenario("fetch talk m4a\nout \"P 1 2\"\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\nout \"F $file\"\n");
  Items running_items;
  auto running = test::start_task(fetch_link_audio(link(), running_items.callback()));
  // Items 0 and 50 mean the tool has run past its fetch.
  ASSERT_TRUE(test::eventually([&] { return running_items.of("downloading").size() >= 2; }));
  auto busy = fetch_now(link());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kBusy);
  // The busy call did not clear the folder: the first call's file is still there.
  EXPECT_EQ(in_links(), std::vector<std::string>{"talk.m4a"});
  std::ofstream(go) << "";
  auto done = running.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(read_file(done->path) == talk_m4a());
}

// Debian's launcher is pinned as the release, so the real tool's own extractor runs against the
// local media server.
TEST_F(LinkAudio, TheRealToolFetchesFromTheMediaServer) {
  auto missing = test::missing_program("yt-dlp", "yt-dlp");
  ASSERT_FALSE(missing) << *missing;
  use_tool(read_file("/usr/bin/yt-dlp"));  // Debian's launcher script, served and pinned
  // /moved answers 302 to /talk.m4a.
  FileAnswer moved;
  moved.status = 302;
  moved.location = "/talk.m4a";
  media_.set("/moved", moved);
  // Served 1 KiB every 5 ms, so the real tool reports progress over time.
  FileAnswer drip;
  drip.body = talk_m4a();
  drip.piece = 1024;
  drip.gap = std::chrono::milliseconds(5);
  drip.content_type = "audio/mp4";
  media_.set("/slow/talk.m4a", drip);

  Items items;
  auto answer = fetch_now(link(), &items);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->name, "talk.m4a");
  EXPECT_TRUE(read_file(answer->path) == talk_m4a());
  // Progress ends at 100 for a complete download.
  EXPECT_EQ(items.of("downloading").back(), 100);

  auto slow = fetch_now(media_.base_url() + "/slow/talk.m4a", &items);
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->name, "talk.m4a");
  EXPECT_TRUE(read_file(slow->path) == talk_m4a());

  auto redirected = fetch_now(media_.base_url() + "/moved");
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_TRUE(read_file(redirected->path) == talk_m4a());

  // A path the server does not have gives the not-found answer and leaves the folder empty.
  auto gone = fetch_now(media_.base_url() + "/gone.m4a");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kNotFound);
  EXPECT_TRUE(in_links().empty());
}

}  // namespace
}  // namespace quorvane::link_audio
