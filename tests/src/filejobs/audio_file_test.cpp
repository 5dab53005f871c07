// The record of a picked or fetched audio file, and the duration probe over real FFmpeg with
// fixtures made at test time by the ffmpeg program.
#include "src/filejobs/audio_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/support/ffmpeg.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/temp_folder.hpp"

namespace quorvane::file_job {
namespace {

namespace fs = std::filesystem;
using test_support::ffmpeg;
using test_support::read_file;
using test_support::TempFolder;

// The length every generated fixture is asked for; each case's tolerance is measured against this
// value.
constexpr double kSeconds = 3.5;

// Writes the bytes as given, in binary mode so no newline translation happens; used for fixtures
// that are not media.
void write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Wall-clock milliseconds since the epoch, the same scale as modified_ms, so two readings can
// bracket the stamp a fetched file gets.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Collects an object's keys in stored order; with ordered_json that is insertion order, which lets
// a test check the field order to_json writes.
std::vector<std::string> keys(const ordered_json& object) {
  std::vector<std::string> out;
  for (auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Containers that describe their length differently: none at all (MP3 without a frame-count
// header, ADTS), only on the container (WebM), on the track (M4A, FLAC), and a video track ahead
// of the sound (MP4), which is the default track there.
TEST(AudioFileTest, DurationsOfEveryKindOfContainer) {
  TempFolder folder;
  // A lavfi sine source of 440 Hz lasting 3.5 s at 44.1 kHz, matching kSeconds.
  const std::string tone = "sine=frequency=440:duration=3.5:sample_rate=44100";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Allowed distance from kSeconds: widest for the MP3 and ADTS cases (0.1 s), tightest for FLAC
    // and WAV (0.01 s).
    double tolerance;
  } cases[] = {
      {"talk.mp3", {"-f", "lavfi", "-i", tone, "-c:a", "libmp3lame", "-b:a", "64k", "-write_xing", "0"}, 0.1},
      {"talk.aac", {"-f", "lavfi", "-i", tone, "-c:a", "aac", "-f", "adts"}, 0.1},
      {"talk.webm", {"-f", "lavfi", "-i", tone, "-c:a", "libopus"}, 0.05},
      {"talk.m4a", {"-f", "lavfi", "-i", tone, "-c:a", "aac"}, 0.05},
      {"talk.flac", {"-f", "lavfi", "-i", tone, "-c:a", "flac"}, 0.01},
      {"talk.wav", {"-f", "lavfi", "-i", tone}, 0.01},
      {"talk.mp4",
       {"-f", "lavfi", "-i", "testsrc=duration=3.5:size=64x48:rate=10", "-f", "lavfi", "-i", tone, "-map", "0:v",
        "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac"},
       0.05},
  };
  // The output path goes after each case's options, since ffmpeg takes its output file last.
  for (auto& c : cases) {
    fs::path file = folder.path / c.name;
    auto args = c.args;
    args.push_back(file.string());
    ASSERT_TRUE(ffmpeg(args)) << c.name;
    // duration_seconds answers an optional, empty when no length can be found.
    auto seconds = duration_seconds(file);
    ASSERT_TRUE(seconds) << c.name;
    EXPECT_NEAR(*seconds, kSeconds, c.tolerance) << c.name;
    // The content decides, not the name.
    fs::path renamed = folder.path / ("renamed-" + c.name + ".bin");
    // The copy has a .bin name, so a correct answer here must come from the bytes rather than the
    // extension.
    fs::copy_file(file, renamed);
    auto unhinted = duration_seconds(renamed);
    ASSERT_TRUE(unhinted) << c.name;
    EXPECT_NEAR(*unhinted, kSeconds, c.tolerance) << c.name;
  }
}

TEST(AudioFileTest, NoDurationForWhatIsNoMedia) {
  TempFolder folder;
  // Text, an empty file and a run of zero bytes under media extensions, plus a name never created,
  // must each give nullopt rather than a guess.
  write(folder.path / "notes.mp3", "Biên bản cuộc họp, không phải âm thanh.\n");
  write(folder.path / "empty.m4a", "");
  write(folder.path / "zeros.wav", std::string(70'000, '\0'));
  for (const char* name : {"notes.mp3", "empty.m4a", "zeros.wav", "missing.flac"})
    EXPECT_EQ(duration_seconds(folder.path / name), std::nullopt) << name;
  // A folder instead of a file also gives nullopt.
  EXPECT_EQ(duration_seconds(folder.path), std::nullopt);
}

TEST(AudioFileTest, APickedFileOfAtMost500MiBIsTakenOneByteMoreIsRefused) {
  TempFolder folder;
  fs::path file = folder.path / "long meeting.wav";
  // The descriptor stays open so the same file can be grown by one byte later.
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 524,288,000 is 500 × 1024 × 1024, the largest size picked accepts.
  ASSERT_EQ(::ftruncate(fd, 524'288'000), 0);  // sparse: no 500 MB written
  // picked gives a Result: on success the size, the base name and the path as text; on failure an
  // error string.
  auto taken = picked(file);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->size, 524'288'000u);
  EXPECT_EQ(taken->name, "long meeting.wav");
  EXPECT_EQ(taken->path, file.string());
  // One byte past the limit; picked reads the size again, so the same path is now refused.
  ASSERT_EQ(::ftruncate(fd, 524'288'001), 0);
  ::close(fd);
  auto refused = picked(file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File lớn hơn 500 MB. Hãy cắt hoặc nén file rồi thử lại.");
}

TEST(AudioFileTest, APickedFileCarriesItsModificationTime) {
  TempFolder folder;
  fs::path file = folder.path / "talk.mp3";
  write(file, "not really mp3");
  // utimensat takes the access time first, then the modification time; 1,700,000,000 s with
  // 123,987,654 ns becomes 1,700,000,000,123 ms, the sub-millisecond part dropped and the access
  // time's nanoseconds ignored.
  timespec times[2] = {{1'700'000'000, 999'999'999}, {1'700'000'000, 123'987'654}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto taken = picked(file);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->modified_ms, 1'700'000'000'123u);
  // 14 is the byte length of the text written above.
  EXPECT_EQ(taken->size, 14u);

  // UTIME_OMIT keeps the access time; a modification time 5 s before the epoch makes modified_ms
  // nullopt instead of a wrapped unsigned number.
  timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), before_epoch, 0), 0);
  EXPECT_EQ(picked(file)->modified_ms, std::nullopt);
}

TEST(AudioFileTest, AFileThatCannotBeReadGivesTheSystemText) {
  TempFolder folder;
  // picked and AudioFile::fetched give the same text for a failed read: a fixed prefix, the system
  // message and the errno, here 2.
  auto missing = picked(folder.path / "gone.mp3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Không đọc được file: No such file or directory (os error 2)");
  auto fetched = AudioFile::fetched(folder.path / "gone.mp3", "gone.mp3", 3.0, "https://example.test/a");
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "Không đọc được file: No such file or directory (os error 2)");
}

TEST(AudioFileTest, TheJsonOfAPickedAndOfAFetchedFile) {
  TempFolder folder;
  fs::path file = folder.path / "notes.txt";
  write(file, "hello");
  // A modification time before the epoch, so modifiedMs is written as null.
  timespec times[2] = {{0, UTIME_OMIT}, {-1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  auto taken = picked(file);
  ASSERT_TRUE(taken);
  // Text has no duration, so durationSeconds comes out null; null fields are written, not left
  // out.
  taken->duration_seconds = duration_seconds(file);
  ordered_json json = to_json(*taken);
  EXPECT_EQ(json.dump(), R"({"path":")" + file.string() +
                             R"(","name":"notes.txt","size":5,"durationSeconds":null,"modifiedMs":null})");

  // fetched takes the path, a display name, a duration hint and the link; the name is kept as
  // given, not taken from the path.
  auto fetched = AudioFile::fetched(file, "Bài nói.m4a", 12.5, "https://example.test/v?id=1");
  ASSERT_TRUE(fetched);
  ordered_json with_link = to_json(*fetched);
  // A fetched record adds sourceUrl after the five fields of a picked one.
  EXPECT_EQ(keys(with_link),
            (std::vector<std::string>{"path", "name", "size", "durationSeconds", "modifiedMs", "sourceUrl"}));
  EXPECT_EQ(with_link["name"], "Bài nói.m4a");
  EXPECT_EQ(with_link["durationSeconds"], 12.5);
  EXPECT_EQ(with_link["sourceUrl"], "https://example.test/v?id=1");
}

TEST(AudioFileTest, FetchedAudioTakesAPositiveHintElseProbesAndIsDatedNow) {
  TempFolder folder;
  fs::path file = folder.path / "talk.flac";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "sine=duration=2", "-c:a", "flac", file.string()}));
  // Backdating the file shows that fetched stamps the time of the call, not the file's own
  // modification time.
  timespec old[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  struct Case {
    std::optional<double> hint;
    double expected;
  } cases[] = {{7.25, 7.25}, {0.0, 2.0}, {-3.0, 2.0}, {std::nullopt, 2.0}};
  for (auto& c : cases) {
    std::uint64_t before = now_ms();
    auto fetched = AudioFile::fetched(file, "talk.flac", c.hint, "https://example.test/talk");
    std::uint64_t after = now_ms();
    ASSERT_TRUE(fetched);
    ASSERT_TRUE(fetched->duration_seconds);
    EXPECT_NEAR(*fetched->duration_seconds, c.expected, 0.01);
    ASSERT_TRUE(fetched->modified_ms);
    EXPECT_GE(*fetched->modified_ms, before);
    EXPECT_LE(*fetched->modified_ms, after);
    EXPECT_EQ(fetched->size, fs::file_size(file));
    EXPECT_EQ(fetched->source_url, "https://example.test/talk");
  }
  // A positive hint is taken as it is: the bytes are never looked at.
  write(folder.path / "text.m4a", "no media here");
  EXPECT_EQ(AudioFile::fetched(folder.path / "text.m4a", "x", 4.0, "l")->duration_seconds, 4.0);
  EXPECT_EQ(AudioFile::fetched(folder.path / "text.m4a", "x", 0.0, "l")->duration_seconds, std::nullopt);
}

TEST(AudioFileTest, ANameThatIsNotUtf8IsAudioAndThePathLeadsBackToTheRealBytes) {
  TempFolder folder;
  fs::path odd = folder.path / "h\xF4p \xE1\xBB.mp3";  // Latin-1 "ô", then a cut-off sequence
  write(odd, "first");
  auto taken = picked(odd);
  ASSERT_TRUE(taken);
  // A file name that is not valid UTF-8 is reported as the fixed name "audio".
  EXPECT_EQ(taken->name, "audio");
  // One U+FFFD for each bad byte or cut-off sequence, as Python and Rust decode it.
  EXPECT_EQ(taken->path, folder.path.string() + "/h\uFFFDp \uFFFD.mp3");
  EXPECT_NO_THROW(to_json(*taken).dump());  // the JSON writer refuses text that is not UTF-8
  // real_path turns the replaced text back into the original byte path on disk.
  EXPECT_EQ(real_path(taken->path), odd);
  EXPECT_EQ(read_file(real_path(taken->path)), "first");
  // Plain texts, answered or not, stand for themselves.
  fs::path plain = folder.path / "cuộc họp.mp3";
  // answered_path of a valid UTF-8 path is the same text, and real_path of text never answered is
  // that same path.
  EXPECT_EQ(answered_path(plain), plain.string());
  EXPECT_EQ(real_path(plain.string()), plain);
  EXPECT_EQ(real_path("/somewhere/else.mp3"), fs::path("/somewhere/else.mp3"));
  // A folder with a bad name: the file name is fine, the path still lossy.
  fs::create_directory(folder.path / "th\xFFu");
  write(folder.path / "th\xFFu" / "talk.mp3", "third");
  // Only the folder name holds an invalid byte here.
  auto inside = picked(folder.path / "th\xFFu" / "talk.mp3");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->name, "talk.mp3");
  EXPECT_EQ(inside->path, folder.path.string() + "/th\uFFFDu/talk.mp3");
  EXPECT_EQ(read_file(real_path(inside->path)), "third");
  // Surrogates, a cut 4-byte sequence, an overlong lead.
  EXPECT_EQ(answered_path("/\xED\xA0\x80" "a\xF0\x9F\x98\xC0\xE0\x80"),
            "/\uFFFD\uFFFD\uFFFDa\uFFFD\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace quorvane::file_job
