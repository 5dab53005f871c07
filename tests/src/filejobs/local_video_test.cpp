// Opening a local video: the checks of the file, the record the page gets, the subtitle files
// beside it (hostile ones included: a link to /dev/zero, a FIFO, the size boundary, byte-order
// marks), the admission to the local-file protocol and the record of opened paths.
#include "src/filejobs/local_video.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "shell/local_files.hpp"
#include "tests/support/ffmpeg.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/temp_folder.hpp"

namespace quorvane::local_video {
namespace {

namespace fs = std::filesystem;
using test_support::ffmpeg;
using test_support::TempFolder;

// Truncates and writes raw bytes.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Runs `work` on a thread of its own and waits up to 30 s: a read that hangs fails the test
// instead of holding the run (the thread is then left behind).
template <class F>
auto within_deadline(F work) -> std::optional<decltype(work())> {
  // The promise is shared with the detached thread, so a thread still running after the timeout
  // keeps it alive.
  auto promise = std::make_shared<std::promise<decltype(work())>>();
  auto future = promise->get_future();
  std::thread([promise, work = std::move(work)]() mutable { promise->set_value(work()); }).detach();
  // On timeout nothing is returned; the thread keeps running.
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::vector<std::string> names(const std::vector<Subtitles>& subtitles) {
  std::vector<std::string> out;
  for (auto& s : subtitles) out.push_back(s.name);
  return out;
}

// The pointer points into `subtitles` and is valid only while that vector lives; it is null when
// no entry has that name.
const Subtitles* named(const std::vector<Subtitles>& subtitles, const std::string& name) {
  for (auto& s : subtitles)
    if (s.name == name) return &s;
  return nullptr;
}

// Rows: the extension check ignores case (MOVIE.MKV opens); .avi, no extension and a bare ".mp4"
// are refused as not video. A folder with a video name gets kNotVideoFile, and a missing file gets
// the system error text.
TEST(LocalVideoTest, ExtensionsAndKindsOfFile) {
  TempFolder folder;
  write(folder.path / "MOVIE.MKV", "not really a film");
  write(folder.path / "movie.avi", "x");
  write(folder.path / "movie", "x");
  write(folder.path / ".mp4", "x");
  fs::create_directory(folder.path / "clip.mp4");
  const std::string format = kNotVideoExtension;
  struct Case {
    std::string name;
    std::string error;  // empty: opens
  } cases[] = {
      {"MOVIE.MKV", ""},
      {"movie.avi", format},
      {"movie", format},
      {".mp4", format},
      {"clip.mp4", kNotVideoFile},
      {"gone.mp4", "Không đọc được file: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto opened = open(folder.path / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error();
      EXPECT_EQ(opened->name, c.name);
      // The bytes are no container, so there is no duration and no AAC track.
      EXPECT_FALSE(opened->duration_seconds) << "no container in it";
      EXPECT_FALSE(opened->stretches);
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error(), c.error) << c.name;
      // A refused path is not recorded as opened.
      EXPECT_FALSE(was_opened(folder.path / c.name)) << c.name;
    }
  }
}

TEST(LocalVideoTest, AVideoWithAacOpensPlayableAndRecordedOnce) {
  TempFolder folder;
  fs::path video = folder.path / "talk.mp4";
  // Three seconds of mpeg4 video with AAC sound; the opus-only webm below is the counter-case with
  // no AAC.
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=3:size=64x48:rate=10", "-f", "lavfi", "-i",
                      "sine=frequency=440:duration=3:sample_rate=48000", "-map", "0:v", "-map", "1:a", "-c:v",
                      "mpeg4", "-c:a", "aac", video.string()}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libopus",
                      (folder.path / "opus.webm").string()}));
  write(folder.path / "talk.vi.srt", "1\n00:00:01,000 --> 00:00:02,000\nXin chào\n");
  // Before any open, the local-file protocol refuses this path.
  EXPECT_FALSE(shell::admitted_file(shell::local_file_address(video).substr(strlen(shell::kFileOrigin))));

  auto first = open(video);
  ASSERT_TRUE(first) << first.error();
  // Opened twice, yet recorded once below.
  auto second = open(video);
  ASSERT_TRUE(second) << second.error();
  ordered_json record = to_json(*second);
  EXPECT_EQ(record["path"], video.string());
  EXPECT_EQ(record["name"], "talk.mp4");
  EXPECT_EQ(record["size"], fs::file_size(video));
  EXPECT_NEAR(record["durationSeconds"].get<double>(), 3.0, 0.05);
  EXPECT_EQ(record["stretches"], true);
  // Keys keep the order in which they were inserted, so the dump starts with "path".
  EXPECT_EQ(record.dump().substr(0, 9), R"({"path":")");
  std::vector<std::string> keys;
  for (auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "size", "durationSeconds", "subtitles", "stretches"}));
  // The language comes from the part between the video's stem and the extension.
  EXPECT_EQ(record["subtitles"].dump(),
            R"([{"language":"vi","name":"talk.vi.srt","text":"1\n00:00:01,000 --> 00:00:02,000\nXin chào\n"}])");

  EXPECT_TRUE(was_opened(video));
  {
    // The record of opened paths is read under its own mutex.
    std::lock_guard lock(OPENED().mutex);
    EXPECT_EQ(OPENED().paths.count(video), 1u);
  }
  // The page can now read it through the local-file protocol.
  std::string address = shell::local_file_address(video);
  // Stripping the origin leaves the part that the protocol maps back to the path.
  auto served = shell::admitted_file(address.substr(strlen(shell::kFileOrigin)));
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, video);

  auto opus = open(folder.path / "opus.webm");
  ASSERT_TRUE(opus) << opus.error();
  EXPECT_FALSE(opus->stretches) << "no AAC track";
  EXPECT_NEAR(opus->duration_seconds.value_or(0), 3.0, 0.05);
}

TEST(LocalVideoTest, SubtitlesBesideAVideoByTheirNames) {
  TempFolder folder;
  fs::path video = folder.path / "talk.mp4";
  write(video, "x");
  // Written out of order: the answer is in byte order of the names whatever the listing.
  for (const char* name : {"talk.vi.srt", "talk.srt", "talk.en.srt", "talk.EN.VTT", "talk.pt-BR.srt", "talk.x_1.vtt",
                           "Talk.srt", "talk..srt", "talk.abcdefghijklmnopq.srt", "talk.abcdefghijklmnop.srt",
                           "talk.en.us.srt", "talk2.srt", "talk.vi.txt", "talk.vi", "other.srt", "talk.v!.srt"})
    write(folder.path / name, std::string("text of ") + name);
  fs::create_directory(folder.path / "talk.fr.srt");  // a folder is no subtitle

  // From the expected list: names must start with exactly "talk.", case-sensitively. The extension
  // is srt or vtt in any case, with an optional single language part of letters, digits, '-' or
  // '_' up to 16 characters. So the empty part, the 17-character part, "en.us", "v!" and "Talk"
  // are dropped, and the sort puts "EN" before lower case.
  auto found = subtitles_beside(video);
  EXPECT_EQ(names(found), (std::vector<std::string>{"talk.EN.VTT", "talk.abcdefghijklmnop.srt", "talk.en.srt",
                                                    "talk.pt-BR.srt", "talk.srt", "talk.vi.srt", "talk.x_1.vtt"}));
  std::vector<std::string> languages;
  for (auto& s : found) languages.push_back(s.language);
  EXPECT_EQ(languages, (std::vector<std::string>{"EN", "abcdefghijklmnop", "en", "pt-BR", "", "vi", "x_1"}));
  EXPECT_EQ(named(found, "talk.vi.srt")->text, "text of talk.vi.srt");

  EXPECT_TRUE(subtitles_beside("talk.mp4").empty()) << "a bare file name has no folder to look in";
  // A folder that does not exist yields no subtitles rather than an error.
  EXPECT_TRUE(subtitles_beside(folder.path / "missing" / "talk.mp4").empty());
}

// Entries a folder may hold that must neither hang the opening nor be read: a link to /dev/zero
// (a small link, an endless read), a FIFO without a writer (its open or its read waits forever),
// a link to a good file, files either side of 5 MiB.
TEST(LocalVideoTest, HostileSubtitleEntriesAreLeftOutPromptly) {
  TempFolder folder;
  fs::path video = folder.path / "talk.mp4";
  write(video, "x");
  // The link to /dev/zero is dropped, as is talk.link.srt, though it links to a good file: linked
  // entries are left out whatever they point to.
  fs::create_symlink("/dev/zero", folder.path / "talk.srt");
  ASSERT_EQ(::mkfifo((folder.path / "talk.vi.srt").c_str(), 0600), 0);
  write(folder.path / "real.srt", "linked");
  fs::create_symlink(folder.path / "real.srt", folder.path / "talk.link.srt");
  // A file of exactly kMaxSubtitleBytes is kept; one byte more and it is dropped.
  std::string limit(kMaxSubtitleBytes, 'a');
  write(folder.path / "talk.big.srt", limit);
  write(folder.path / "talk.bigger.srt", limit + "a");
  write(folder.path / "talk.en.srt", "kept");

  // Run under the deadline so that a hang fails this test instead of stalling the run.
  auto found = within_deadline([video] { return subtitles_beside(video); });
  ASSERT_TRUE(found) << "reading the subtitles hung";
  EXPECT_EQ(names(*found), (std::vector<std::string>{"talk.big.srt", "talk.en.srt"}));
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].text.size(), kMaxSubtitleBytes);

  // The video's own record must leave out the same entries.
  auto opened = within_deadline([video] { return open(video); });
  ASSERT_TRUE(opened) << "opening the video hung";
  ASSERT_TRUE(*opened) << opened->error();
  EXPECT_EQ(names((*opened)->subtitles), (std::vector<std::string>{"talk.big.srt", "talk.en.srt"}));
}

// Rows: one UTF-8 mark is stripped; UTF-16 with either mark is converted, a surrogate pair
// becoming one four-byte character. A lone surrogate, each bad UTF-8 sequence (a truncated tail
// included) and a Latin-1 byte each become one U+FFFD.
TEST(LocalVideoTest, TextsOfEveryEncoding) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"UTF-8", "Xin chào", "Xin chào"},
      {"UTF-8 with its mark", "\xEF\xBB\xBFXin chào", "Xin chào"},
      {"only the first mark goes", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"UTF-16 LE", std::string("\xFF\xFE" "X\0i\0n\0 \0" "c\0h\0\xE0\0o\0\x3D\xD8\x00\xDE", 22), "Xin chào😀"},
      {"UTF-16 BE", std::string("\xFE\xFF\0X\0i\0n\0 \0c\0h\0\xE0\0o", 18), "Xin chào"},
      {"UTF-16 with a lone surrogate", std::string("\xFF\xFE" "a\0\x00\xD8" "b\0", 8), "a\xEF\xBF\xBD" "b"},
      {"invalid UTF-8", "a\xC3(b\xF0\x9F\x98", "a\xEF\xBF\xBD(b\xEF\xBF\xBD"},
      {"Latin-1", "caf\xE9", "caf\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitle_text(c.bytes), c.text) << c.what;

  TempFolder folder;
  write(folder.path / "talk.mp4", "x");
  // A UTF-16 LE file beside a video is converted the same way when read from disk.
  write(folder.path / "talk.vi.srt", std::string("\xFF\xFE" "1\0\n\0", 6));
  auto found = subtitles_beside(folder.path / "talk.mp4");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].text, "1\n");
}

TEST(LocalVideoTest, APartOfAnOpenedVideoIsCutAsAdts) {
  TempFolder folder;
  fs::path video = folder.path / "part.mp4";
  fs::path silent = folder.path / "silent.webm";
  // 140 s of AAC, long enough for the ranges below and for a range past its end.
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=140:sample_rate=16000", "-c:a", "aac",
                      "-b:a", "32k", video.string()}));
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libopus", silent.string()}));
  const double nan = std::nan("");
  // The path is checked first: a path never opened is reported as such whatever the range.
  EXPECT_EQ(video_part(video, 0, 10).error(), kReopen);
  EXPECT_EQ(video_part(video, nan, -1).error(), kReopen);
  // Opening records both paths, so the range checks are reached.
  ASSERT_TRUE(open(video));
  ASSERT_TRUE(open(silent));
  struct Case {
    double from, to;
    bool ok;
  } cases[] = {
      {0, 120, true},       {10, 130, true},  {0, 120.001, false}, {5, 5, false},   {5, 4, false},
      {-0.001, 3, false},   {nan, 3, false},  {0, nan, false},     {0, 10, true},
  };
  for (const Case& c : cases) {
    auto part = video_part(video, c.from, c.to);
    EXPECT_EQ(part.ok(), c.ok) << c.from << ".." << c.to;
    if (!c.ok) {
      EXPECT_EQ(part.error(), kBadRange) << c.from << ".." << c.to;
    }
  }
  auto part = video_part(video, 12.34, 20);
  ASSERT_TRUE(part) << part.error();
  EXPECT_NEAR(part->start, 12.34, 0.05);
  // 0xFF 0xF1 opens an ADTS header.
  EXPECT_EQ(part->bytes.substr(0, 2), "\xFF\xF1");
  // A range past the end, or a file without an AAC track, gives kNoSound rather than kBadRange.
  EXPECT_EQ(video_part(video, 150, 160).error(), kNoSound) << "past the end";
  EXPECT_EQ(video_part(silent, 0, 2).error(), kNoSound) << "no AAC track";
}

}  // namespace
}  // namespace quorvane::local_video
