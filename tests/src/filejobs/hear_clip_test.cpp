// Transcribing a clip against the backend and upload stand-ins over real libcurl: the Ogg Opus body
// the upload server receives (decoded back to the tone that went in), the job's start, status and
// clean-up or cancel, the texts answered, the diagnostic line, and a part of a local MP4 heard
// with its tokens moved onto the video's time line.
#include "src/filejobs/hear_clip.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <regex>

#include "src/account/account.hpp"
#include "src/filejobs/file_job.hpp"
#include "src/filejobs/local_video.hpp"
#include "src/filejobs/upload.hpp"
#include "src/filejobs/video_part.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/ffmpeg.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace quorvane::file_job {
namespace {

using standins::Backend;
using standins::Reply;
using test::run_task;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string, so
// callers find out through their own size checks.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or truncates the file and writes the bytes unchanged, with no newline translation.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Lowercase hex SHA-256 from libsodium. Each digest byte becomes two digits, high nibble first, so
// a byte 0xa7 gives "a7" and the whole string is 64 characters.
std::string sha256(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Runs args[0], found on PATH, with the test's own environment, and blocks until it ends. It
// answers true only for a normal exit with status 0, so a failed spawn, a signal or a non-zero
// code all give false. The strings are taken by value because argv needs mutable char pointers
// into them, and args must not be empty.
bool run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // environ is handed on so the child sees the same PATH and variables as the test process.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The 16-bit mono samples of a WAV file, scaled to [-1, 1).
std::vector<float> wav_samples(const std::string& wav) {
  // Walks the RIFF chunks after the 12-byte header (tag, size and form type) and reads the first
  // "data" chunk as 16-bit samples. The format chunk is never checked, so mono 16-bit input is
  // assumed. For example, the sample -16384 becomes -0.5.
  std::vector<float> out;
  // Anything that is not RIFF gives no samples, which then fails the length assertion in
  // expect_tone.
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0) return out;
  std::size_t at = 12;
  while (at + 8 <= wav.size()) {
    std::string id = wav.substr(at, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, wav.data() + at + 4, 4);
    at += 8;
    if (id == "data") {
      // A data size larger than the bytes present is clipped to the file end. An odd trailing byte
      // is dropped by the i + 1 < end test.
      std::size_t end = std::min<std::size_t>(wav.size(), at + size);
      for (std::size_t i = at; i + 1 < end; i += 2) {
        std::int16_t s = 0;
        std::memcpy(&s, wav.data() + i, 2);
        out.push_back(static_cast<float>(s) / 32768.0f);
      }
      return out;
    }
    // RIFF pads odd-sized chunks with one byte, so a chunk of size 5 is skipped as 6.
    at += size + (size & 1);
  }
  return out;
}

// The share of the samples' energy at one frequency (Goertzel): about 1 for a pure tone there,
// near 0 for a tone elsewhere or for silence.
double tone_share(const std::vector<float>& x, double rate, double frequency) {
  // Total energy is the sum of squares. Returning before the division keeps silence or an empty
  // vector at 0 instead of NaN.
  double energy = 0;
  for (float v : x) energy += double(v) * v;
  if (energy <= 0 || x.empty()) return 0;
  // w is the target's angle per sample. For example, 660 Hz at 16000 Hz gives about 0.259 rad, and
  // c is twice its cosine for the Goertzel recurrence.
  double w = 2 * std::numbers::pi * frequency / rate;
  double c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // power is the squared magnitude of the DFT at that frequency. For a sine of amplitude A over N
  // samples it is about (A·N/2)², while energy is about N·A²/2, so the returned ratio is
  // 2·(A²N²/4)/(N·N·A²/2) = 1.
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  return 2 * power / (double(x.size()) * energy);
}

// Decodes an Ogg Opus body with opusdec and checks that it holds a tone at `frequency`.
void expect_tone(const std::string& ogg, double frequency, const fs::path& folder) {
  // The first Ogg page starts with "OggS". With a single segment its header plus segment table is
  // 28 bytes, so the Opus identification packet "OpusHead" begins at offset 28.
  ASSERT_GE(ogg.size(), 64u);
  EXPECT_EQ(ogg.substr(0, 4), "OggS");
  EXPECT_EQ(ogg.substr(28, 8), "OpusHead");
  write_file(folder / "body.ogg", ogg);
  // opusdec must be on PATH. Decoding to 16 kHz WAV makes the sample rate passed to tone_share
  // fixed.
  ASSERT_TRUE(run_program({"opusdec", "--quiet", "--rate", "16000", "--force-wav", (folder / "body.ogg").string(),
                           (folder / "body.wav").string()}));
  auto samples = wav_samples(read_file(folder / "body.wav"));
  // More than 16000 samples means more than one second of decoded sound.
  ASSERT_GT(samples.size(), 16000u);
  // The middle, away from the encoder's start and end.
  std::vector<float> middle(samples.begin() + samples.size() / 4, samples.end() - samples.size() / 4);
  double rms = 0;
  for (float v : middle) rms += double(v) * v;
  rms = std::sqrt(rms / double(middle.size()));
  // An RMS above 0.05 rules out near-silence, which would otherwise let tone_share return 0 with
  // no useful message.
  EXPECT_GT(rms, 0.05) << "silence";
  EXPECT_GT(tone_share(middle, 16000, frequency), 0.8);
  // Energy at 1.5 times the frequency must stay low, so a tone at the wrong pitch or broadband
  // noise fails even if it has some energy at the target.
  EXPECT_LT(tone_share(middle, 16000, frequency * 1.5), 0.05);
}

// Turns a Result into one comparable string, "ok" or error "text", so each table case states its
// outcome as a single value.
std::string outcome(const Result<json>& r) { return r ? "ok" : "error \"" + r.error() + "\""; }

// A completed status answer carrying decoy job_id and timing fields, so tests can see which fields
// the caller keeps or replaces. A null tokens argument leaves the key out entirely.
json completed(json tokens) {
  json answer = {{"status", "completed"}, {"job_id", "ignored"}, {"timing", "old"}};
  if (!tokens.is_null()) answer["tokens"] = std::move(tokens);
  return answer;
}

// ---- pure parts -------------------------------------------------------------------------------

TEST(StatusWait, TheScheduleStartsAt500AndGrowsTo2000) {
  // With default ClipConfig the expected waits are 500 ms for the first check, then 450 ms rising
  // by 150 ms per check, capped at 2000 ms from check 12 on. A count near the uint32 limit must
  // still give the cap.
  ClipConfig config;
  std::vector<long> waits;
  for (std::uint32_t n = 0; n < 15; ++n) waits.push_back(static_cast<long>(status_wait(config, n).count()));
  EXPECT_EQ(waits, (std::vector<long>{500, 450, 600, 750, 900, 1050, 1200, 1350, 1500, 1650, 1800, 1950, 2000, 2000,
                                      2000}));
  EXPECT_EQ(status_wait(config, 4'000'000'000u).count(), 2000);
}

TEST(UploadLimit, TwentySecondsPlusTheTransferTimeUpTo300) {
  struct Case {
    std::uint64_t bytes;
    bool relay;
    long seconds;
  } cases[] = {
      {0, true, 20},           {1023, false, 20},          {100 * 1024 - 1, true, 20},  {100 * 1024, true, 21},
      {15 * 1024, false, 21},  {15 * 1024 - 1, false, 20}, {500 * 1024, true, 25},      {500 * 1024, false, 53},
      {28000 * 1024, true, 300}, {28100 * 1024, true, 300}, {4200 * 1024, false, 300}, {4199 * 1024, false, 299},
      {~std::uint64_t{0}, false, 300},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upload_limit(c.bytes, c.relay), std::chrono::seconds(c.seconds)) << c.bytes << (c.relay ? " relay" : "");
  // The third argument replaces the 20 s base: 1 ms + 500 KB at 100 KB/s (5000 ms) = 5001 ms.
  EXPECT_EQ(upload_limit(500 * 1024, true, 1ms), 5001ms);
}

// The expectations pin these rules. The hint is the last extension as written, or "aac" when there
// is none or it is not valid text. The Ogg name drops any directory and the last extension. Empty
// names, ".." or names not starting with valid UTF-8 fall back to "clip.ogg", and a dot-file keeps
// its whole name.
TEST(SoundNames, HintAndOggName) {
  struct Case {
    std::string name, hint, ogg;
  } cases[] = {
      {"video-125.aac", "aac", "video-125.ogg"},
      {"douyin-7.m4a", "m4a", "douyin-7.ogg"},
      {"x", "aac", "x.ogg"},
      {"", "aac", "clip.ogg"},
      {"dir/a.b.M4A", "M4A", "a.b.ogg"},
      {".hidden", "aac", ".hidden.ogg"},
      {"x.\xff", "aac", "x.ogg"},
      {"\xffname.aac", "aac", "clip.ogg"},
      {"a/..", "aac", "clip.ogg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sound_hint(c.name), c.hint) << c.name;
    EXPECT_EQ(ogg_name(c.name), c.ogg) << c.name;
  }
}

// Only exact, case-sensitive matches count, so "Offline" and the empty text are not transient.
TEST(Transient, OnlyTheThreeTexts) {
  for (const char* t : {"offline", "unavailable", "settle_failed"}) EXPECT_TRUE(is_transient(t)) << t;
  for (const char* t : {"signed_out", "timeout", "Offline", "", "upload_failed"}) EXPECT_FALSE(is_transient(t)) << t;
}

// ---- against the stand-ins --------------------------------------------------------------------

class HearClipTest : public ::testing::Test {
 protected:
  // The 5-second 660 Hz AAC tone (raw ADTS) is made once per suite. The process id in its name
  // keeps parallel runs of this binary from sharing one file.
  static void SetUpTestSuite() {
    ASSERT_TRUE(test_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:duration=5:sample_rate=48000", "-c:a",
                                      "aac", "-b:a", "128k", "-f", "adts", tone_path().string()}));
  }
  static fs::path tone_path() {
    return fs::temp_directory_path() / ("quorvane-clip-tone-" + std::to_string(::getpid()) + ".aac");
  }
  static void TearDownTestSuite() { fs::remove(tone_path()); }

  // The keychain account is named per test and per process, so a saved session from one test or
  // run is never read by another.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    account::set_keychain_account(std::string("quorvane-clip-test-") + info->name() + "-" + std::to_string(::getpid()));
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    backend_.use_in_environment();
    // Upload bodies up to 16 MiB (16u << 20) are kept so tests can decode what arrived.
    backend_.keep_upload_bodies(16u << 20);
    account::clear_session();
    auto issued = backend_.issue_session("an@example.vn", account::now_seconds() + 3600);
    // A session valid for one hour is saved before any call, so hear_clip runs signed in against
    // this backend.
    ASSERT_TRUE(
        account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
    set_upload_config(UploadConfig{backend_.upload_server_url()});
    // Short waits keep status polling from slowing the suite. start_retry stays at 200 ms because
    // the retried-start test measures that pause.
    ClipConfig fast;
    fast.start_retry = 200ms;
    fast.first_wait = 1ms;
    fast.base_wait = 1ms;
    fast.step_wait = 0ms;
    fast.step_cap = 0ms;
    set_clip_config(fast);
    tone_ = read_file(tone_path());
    // Five seconds at 128 kb/s is roughly 80 KB, so anything at or under 40000 bytes means ffmpeg
    // produced a broken tone.
    ASSERT_GT(tone_.size(), 40'000u);
  }
  void TearDown() override {
    // Both configs are set process-wide, so they are reset here and the next test starts from the
    // defaults.
    set_clip_config(ClipConfig{});
    set_upload_config(UploadConfig{});
    account::clear_session();
    account::set_keychain_account(account::kKeychainAccount);
  }

  // A sound maker that waits until `backend` has the job, gives the job its status answers, and
  // then hands over `sound`: the status requests all come after the sound.
  static SoundMaker after_start_on(Backend* backend, std::vector<Reply> statuses, Result<Sound> sound) {
    // The sound sits behind a shared_ptr so the copyable lambda can still move it out when called.
    auto shared = std::make_shared<Result<Sound>>(std::move(sound));
    return [backend, statuses, shared]() -> boost::asio::awaitable<Result<Sound>> {
      // Checks every 5 ms until the backend records a job or test::kDeadline passes. Without a job
      // no script is installed, but the sound is still handed over.
      auto until = std::chrono::steady_clock::now() + test::kDeadline;
      while (backend->file_jobs().empty() && std::chrono::steady_clock::now() < until) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      if (!backend->file_jobs().empty() && !statuses.empty())
        backend->script_job_status(backend->file_jobs().back().job_id, statuses);
      co_return std::move(*shared);
    };
  }
  SoundMaker after_start(std::vector<Reply> statuses, Result<Sound> sound) {
    // The same waiting sound maker, bound to the fixture's own backend.
    return after_start_on(&backend_, std::move(statuses), std::move(sound));
  }
  // A stand-in of the table's own, signed in, with its upload server in use.
  static void use(Backend& backend) {
    // Table tests build a fresh Backend per case so uploads and jobs are counted from zero.
    // Pointing the upload config at it last makes uploads go to this backend, not the fixture's.
    backend.use_in_environment();
    backend.keep_upload_bodies(16u << 20);
    auto issued = backend.issue_session("an@example.vn", account::now_seconds() + 3600);
    ASSERT_TRUE(
        account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
    set_upload_config(UploadConfig{backend.upload_server_url()});
  }
  SoundMaker at_once(Sound sound) {
    // For cases whose start fails: the sound is ready at once, and nothing waits for a job or
    // scripts statuses.
    auto shared = std::make_shared<Sound>(std::move(sound));
    return [shared]() -> boost::asio::awaitable<Result<Sound>> { co_return std::move(*shared); };
  }

  std::size_t actions(const std::string& action) const {
    std::size_t n = 0;
    // Counts requests to the function path whose JSON body names this action. A body without
    // "action" counts as the empty action.
    for (const auto& x : backend_.exchanges(kFunctionPath)) n += x.json_body().value("action", "") == action;
    return n;
  }
  Backend::FileJob only_job() const {
    auto jobs = backend_.file_jobs();
    EXPECT_EQ(jobs.size(), 1u);
    // An empty list gives a default FileJob, so later field checks fail instead of reading past
    // the end.
    return jobs.empty() ? Backend::FileJob{} : jobs.front();
  }
  bool eventually_cancelled() {
    // Cancel and clean-up are checked by polling because the tests check them after run_task has
    // returned.
    return test::eventually([&] { return !backend_.file_jobs().empty() && backend_.file_jobs().front().cancelled; });
  }
  bool eventually_cleaned() {
    return test::eventually([&] { return !backend_.file_jobs().empty() && backend_.file_jobs().front().cleaned; });
  }

  Backend backend_;
  std::string tone_;
  test_support::TempFolder dir_;
};

TEST_F(HearClipTest, ToneGoesUpAsOggOpusAndTheJobIsCleanedUp) {
  // A single token array whose contents must come back unchanged in the answer.
  json tokens = json::array({json::array({"xin chào", 100, 900, "A", "vi", false})});
  ::testing::internal::CaptureStderr();
  // The final true and "zh" should appear in the upload target as translate=1 and language=zh.
  auto heard = run_task(hear_clip("tone-clip", "zh", 5.0,
                                  after_start({Reply::json_body(200, json{{"status", "processing"}}),
                                               Reply::json_body(200, completed(tokens))},
                                              Sound{tone_, "tone.aac"}),
                                  true));
  std::string log = ::testing::internal::GetCapturedStderr();
  // Stderr is taken before this assertion so that a failure cannot skip the capture.
  ASSERT_TRUE(heard) << heard.error();

  // The answer: the final status answer, its `timing` replaced.
  EXPECT_EQ((*heard)["status"], "completed");
  EXPECT_EQ((*heard)["tokens"], tokens);
  const json& timing = (*heard)["timing"];
  ASSERT_TRUE(timing.is_object());
  for (const char* key : {"job_ms", "sound_ms", "ready_ms", "opus_ms", "upload_ms", "heard_ms", "raw_kb", "kb", "polls",
                          "retries"})
    EXPECT_TRUE(timing[key].is_number_unsigned()) << key;
  // raw_kb is the incoming sound's size in whole KB, rounded down.
  EXPECT_EQ(timing["raw_kb"], tone_.size() / 1024);
  EXPECT_EQ(timing["route"], "relay");
  // Two polls match the two scripted status answers, one processing and one completed.
  EXPECT_EQ(timing["polls"], 2);
  EXPECT_EQ(timing["retries"], 0);

  // The job: started as the clip's, for watching.
  auto job = only_job();
  EXPECT_EQ(job.filename, "tone-clip");
  EXPECT_EQ(job.estimated_seconds, 5.0);
  EXPECT_EQ(job.purpose, "watch");

  // The body: Ogg Opus, smaller, named after the sound, holding the tone.
  auto uploads = backend_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& u = uploads[0];
  EXPECT_EQ(u.server, "relay");
  EXPECT_EQ(u.headers.at("x-filename"), "tone.ogg");
  EXPECT_EQ(u.headers.at("content-type"), "application/octet-stream");
  // The upload target carries the job id from the start request, so the upload is tied to that
  // job.
  EXPECT_EQ(u.target, "/functions/v1/file-job?action=upload&job_id=" + job.job_id + "&language=zh&translate=1");
  EXPECT_TRUE(u.whole);
  // The Ogg form must be smaller than the AAC it came from, or the original would have gone up
  // instead.
  EXPECT_LT(u.body.size(), tone_.size());
  EXPECT_EQ(timing["kb"], u.body.size() / 1024);
  expect_tone(u.body, 660, dir_.path);

  // One line on standard error.
  std::regex line(R"(\[quorvane\] tone\.ogg \(5 s, \d+ KB\): job and sound \d+\.\d s, upload \(relay\) \d+\.\d s, )"
                  R"(heard \d+\.\d s after 2 checks \(0 lost\)\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  // The KB figure in the line is the uploaded body's size, not the raw sound's.
  EXPECT_NE(log.find("(5 s, " + std::to_string(u.body.size() / 1024) + " KB)"), std::string::npos) << log;

  // Left behind: the clean-up, never a cancel.
  EXPECT_TRUE(eventually_cleaned());
  EXPECT_FALSE(backend_.file_jobs().front().cancelled);
}

// What is uploaded under which name: the Ogg form when it is smaller, else the sound as it came.
TEST_F(HearClipTest, UploadNamesAndFallback) {
  // A fixed seed gives the same random bytes each run. Random bytes are not media, so that case
  // must go up byte for byte.
  std::mt19937 r(7);
  std::string noise(50'000, '\0');
  for (auto& c : noise) c = static_cast<char>(r());
  struct Case {
    std::string sound_name;
    std::string bytes;
    std::string x_filename;
    bool ogg;
  } cases[] = {
      {"x", tone_, "x.ogg", true},  // no extension: hinted as AAC
      {"", tone_, "clip.ogg", true},
      {"Nhạc nền.aac", tone_, "Nh%E1%BA%A1c%20n%E1%BB%81n.ogg", true},
      {"blob.bin", noise, "blob.bin", false},  // not media: goes up unchanged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sound_name);
    Backend backend;
    use(backend);
    SoundMaker maker =
        after_start_on(&backend, {Reply::json_body(200, completed(nullptr))}, Sound{c.bytes, c.sound_name});
    auto heard = run_task(hear_clip("clip", "auto", 5.0, std::move(maker), false));
    ASSERT_TRUE(heard) << heard.error();
    auto uploads = backend.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].headers.at("x-filename"), c.x_filename);
    if (c.ogg) {
      expect_tone(uploads[0].body, 660, dir_.path);
    } else {
      // Unchanged bodies are compared by hash, since they are not decodable.
      EXPECT_EQ(uploads[0].sha256, sha256(c.bytes));
    }
    EXPECT_TRUE(test::eventually([&] { return backend.file_jobs().front().cleaned; }));
  }
}

TEST_F(HearClipTest, SoundMakerErrorCancelsTheJob) {
  // The sound maker's error text is passed through unchanged as the call's error.
  auto heard = run_task(hear_clip("v", "auto", 3.0, after_start({}, fail("Chưa tải được âm thanh")), false));
  EXPECT_EQ(outcome(heard), R"(error "Chưa tải được âm thanh")");
  EXPECT_TRUE(eventually_cancelled());
  // A cancelled job must not also be cleaned up, and no upload is made without a sound.
  EXPECT_FALSE(backend_.file_jobs().front().cleaned);
  EXPECT_TRUE(backend_.uploads().empty());
}

// Status answers as the backend gives them, and what the call answers.
TEST_F(HearClipTest, StatusSequences) {
  // ok wraps a 200 answer and down wraps a 503 whose error text decides whether the check is lost
  // or fatal.
  auto ok = [](json body) { return Reply::json_body(200, std::move(body)); };
  auto down = [](const char* text) { return Reply::json_body(503, json{{"error", text}}); };
  const json processing = {{"status", "processing"}};
  const json done = completed(json::array());
  struct Case {
    const char* name;
    std::vector<Reply> statuses;
    std::string result;
    std::uint32_t requests;
    std::uint32_t lost;  // in the answer's timing, when it succeeds
  };
  std::vector<Case> cases = {
      {"failed with error", {ok(processing), ok({{"status", "failed"}, {"error", "audio_broken"}})},
       R"(error "audio_broken")", 2, 0},
      {"failed without error", {ok({{"status", "failed"}, {"error", 7}})}, R"(error "transcription_failed")", 1, 0},
      {"each transient text is lost and retried",
       {down("offline"), down("unavailable"), down("settle_failed"), ok({{"status", 3}}), ok(done)}, "ok", 5, 3},
      {"five in a row are absorbed",
       {down("offline"), down("offline"), down("offline"), down("offline"), down("offline"), ok(done)}, "ok", 6, 5},
      {"the sixth in a row ends it", {down("settle_failed")}, R"(error "settle_failed")", 6, 0},
      {"a run broken by an answer starts again",
       {down("offline"), down("offline"), down("offline"), down("offline"), down("offline"), ok(processing),
        down("offline"), ok(done)},
       "ok", 8, 6},
      {"other texts end it at once", {ok(processing), down("job_exploded")}, R"(error "job_exploded")", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;
    use(backend);
    SoundMaker maker = after_start_on(&backend, c.statuses, Sound{tone_, "t.aac"});
    ::testing::internal::CaptureStderr();
    auto heard = run_task(hear_clip("clip", "auto", 5.0, std::move(maker), false));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(heard), c.result);
    std::size_t requests = 0;
    // Status requests are counted on the backend itself, independent of the timing fields, so the
    // two can be compared.
    for (const auto& x : backend.exchanges(kFunctionPath)) requests += x.json_body().value("action", "") == "status";
    EXPECT_EQ(requests, c.requests);
    if (heard) {
      EXPECT_EQ((*heard)["timing"]["polls"], c.requests);
      EXPECT_EQ((*heard)["timing"]["retries"], c.lost);
      // The diagnostic line ends with the number of checks lost, matching the retries field.
      EXPECT_NE(log.find(" checks (" + std::to_string(c.lost) + " lost)\n"), std::string::npos) << log;
      EXPECT_TRUE(test::eventually([&] { return backend.file_jobs().front().cleaned; }));
    } else {
      // On failure no diagnostic line is written at all.
      EXPECT_EQ(log.find("checks"), std::string::npos) << "no line on failure: " << log;
      EXPECT_TRUE(test::eventually([&] { return backend.file_jobs().front().cancelled; }));
      EXPECT_FALSE(backend.file_jobs().front().cleaned);
    }
  }
}

TEST_F(HearClipTest, PastTheDeadlineWithoutAnEndIsTimeout) {
  ClipConfig config = clip_config();
  // With a zero deadline the first processing answer already ends the wait, so exactly one status
  // request is made before "timeout".
  config.status_deadline = 0ms;
  set_clip_config(config);
  auto heard = run_task(hear_clip(
      "clip", "auto", 5.0, after_start({Reply::json_body(200, json{{"status", "processing"}})}, Sound{tone_, "t.aac"}),
      false));
  EXPECT_EQ(outcome(heard), R"(error "timeout")");
  EXPECT_EQ(actions("status"), 1u);
  EXPECT_TRUE(eventually_cancelled());
}

TEST_F(HearClipTest, ATransientStartIsRetriedOnceAfterAPause) {
  // The queued 503 answers only the first start. The retry meets the normal start handler.
  backend_.queue_reply(kFunctionPath, Reply::json_body(503, json{{"error", "offline"}}));
  auto heard = run_task(hear_clip(
      "clip", "auto", 5.0, after_start({Reply::json_body(200, completed(nullptr))}, Sound{tone_, "t.aac"}), false));
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(actions("start"), 2u);
  // Both times include the 200 ms start_retry pause from SetUp, so the pause comes before the job
  // exists and before the sound counts as ready.
  EXPECT_GE((*heard)["timing"]["job_ms"].get<std::uint64_t>(), 200u);
  EXPECT_GE((*heard)["timing"]["ready_ms"].get<std::uint64_t>(), 200u);
}

// Failed starts: nothing to clean up, and the sound is dropped even when it was ready.
TEST_F(HearClipTest, FailedStarts) {
  struct Case {
    const char* name;
    std::vector<Reply> starts;
    std::string result;
    std::size_t start_requests;
  };
  std::vector<Case> cases = {
      {"unavailable twice", {Reply::json_body(503, json{{"error", "unavailable"}}), Reply::json_body(503, json{})},
       R"(error "unavailable")", 2},
      {"signed out: no retry", {Reply::json_body(401, json{{"message", "Invalid JWT"}})}, R"(error "signed_out")", 1},
      {"job_id a number", {Reply::json_body(200, json{{"job_id", 42}})}, R"(error "job_missing")", 1},
      {"answer not an object", {Reply::json_body(200, json::array())}, R"(error "job_missing")", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;
    use(backend);
    for (const auto& r : c.starts) backend.queue_reply(kFunctionPath, r);
    auto heard = run_task(hear_clip("clip", "auto", 5.0, at_once(Sound{tone_, "t.aac"}), false));
    EXPECT_EQ(outcome(heard), c.result);
    auto exchanges = backend.exchanges(kFunctionPath);
    std::vector<std::string> seen;
    for (const auto& x : exchanges) seen.push_back(x.json_body().value("action", ""));
    // Only start requests may reach the function path: no status, cancel or clean-up follows a
    // failed start.
    EXPECT_EQ(seen, std::vector<std::string>(c.start_requests, "start"));
    EXPECT_TRUE(backend.uploads().empty());
  }
}

// The upload server answers 502 while the job still waits: the backend takes the clip.
TEST_F(HearClipTest, TheSecondRouteAfterAFailedFirst) {
  Backend::UploadFault bad;
  // Only the first relay upload meets this fault.
  bad.reply = Reply::json_body(502, json{{"error", "bad_gateway"}});
  backend_.queue_upload_fault("relay", bad);
  auto heard = run_task(hear_clip("clip", "auto", 5.0,
                                  after_start({Reply::json_body(200, json{{"status", "uploading"}}),
                                               Reply::json_body(200, completed(nullptr))},
                                              Sound{tone_, "t.aac"}),
                                  false));
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ((*heard)["timing"]["route"], "direct");
  // One poll is expected even though two statuses are scripted. The "uploading" check made after
  // the failed relay upload is not counted among polls.
  EXPECT_EQ((*heard)["timing"]["polls"], 1);
  auto uploads = backend_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].server, "backend");
  expect_tone(uploads[1].body, 660, dir_.path);
}

// Each upload outcome on the upload server (not last) and the backend (last).
TEST_F(HearClipTest, UploadDecisions) {
  using Fault = Backend::UploadFault;
  // answer makes an upload fault that replies with a status and body; cut makes one that breaks
  // the transfer after 1000 bytes.
  auto answer = [](unsigned status, json body) {
    Fault f;
    f.reply = Reply::json_body(status, std::move(body));
    return f;
  };
  auto cut = [] {
    Fault f;
    f.cut_after = 1000;
    return f;
  };
  // Each case's statuses answer the checks made after a failed upload and then the normal polling.
  auto status = [](const char* s) { return Reply::json_body(200, json{{"status", s}}); };
  const Reply done = Reply::json_body(200, completed(nullptr));
  struct Case {
    const char* name;
    std::vector<Fault> relay, backend;
    std::vector<Reply> statuses;
    std::string result;
    std::vector<std::string> servers;
    std::string route;
  };
  std::vector<Case> cases = {
      {"413 on the first route ends it", {answer(413, json{{"error", "too_big"}})}, {}, {}, R"(error "too_big")",
       {"relay"}, ""},
      {"4xx without an error text", {answer(400, json::array())}, {}, {}, R"(error "upload_failed")", {"relay"}, ""},
      {"cut, still waiting: next route", {cut()}, {}, {status("uploading"), done}, "ok", {"relay", "backend"},
       "direct"},
      {"500, the audio arrived after all", {answer(500, json{})}, {}, {status("processing"), done}, "ok", {"relay"},
       "relay"},
      {"500, the job failed meanwhile", {answer(500, json{})}, {},
       {Reply::json_body(200, json{{"status", "failed"}, {"error", "audio_broken"}})}, R"(error "audio_broken")",
       {"relay"}, ""},
      {"last answers 503", {answer(502, json{})}, {answer(503, json{{"error", "busy"}})}, {status("uploading")},
       R"(error "busy")", {"relay", "backend"}, ""},
      {"last is cut", {answer(502, json{})}, {cut()}, {status("uploading")}, R"(error "upload_interrupted")",
       {"relay", "backend"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;
    use(backend);
    for (const auto& f : c.relay) backend.queue_upload_fault("relay", f);
    for (const auto& f : c.backend) backend.queue_upload_fault("backend", f);
    SoundMaker maker = after_start_on(&backend, c.statuses, Sound{tone_, "t.aac"});
    auto heard = run_task(hear_clip("clip", "auto", 5.0, std::move(maker), false));
    EXPECT_EQ(outcome(heard), c.result);
    std::vector<std::string> servers;
    for (const auto& u : backend.uploads()) servers.push_back(u.server);
    EXPECT_EQ(servers, c.servers);
    if (heard) {
      // The route is only compared on success. Failed cases list "" for it.
      EXPECT_EQ((*heard)["timing"]["route"], c.route);
      EXPECT_TRUE(test::eventually([&] { return backend.file_jobs().front().cleaned; }));
    } else {
      EXPECT_TRUE(test::eventually([&] { return backend.file_jobs().front().cancelled; }));
    }
  }
}

// ---- a part of a local video ------------------------------------------------------------------

TEST_F(HearClipTest, APartOfALocalVideoIsHeardOnItsTimeLine) {
  fs::path video = dir_.path / "bài giảng.mp4";
  // A 30-second file with a tiny test-pattern video and the 660 Hz tone as its audio. The name has
  // a space and non-ASCII letters so path handling is exercised.
  ASSERT_TRUE(test_support::ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=30:size=64x48:rate=5", "-f", "lavfi",
                                    "-i", "sine=frequency=660:duration=30:sample_rate=48000", "-map", "0:v", "-map",
                                    "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "128k", video.string()}));
  // Never opened in this run: refused before any job starts.
  auto refused = run_task(local_video::hear_video_part(video.string(), 12.34, 20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), local_video::kReopen);
  EXPECT_TRUE(backend_.exchanges(kFunctionPath).empty());

  ASSERT_TRUE(local_video::open(video));
  // A part from 5 to 5 is empty and is refused with kBadRange.
  EXPECT_EQ(run_task(local_video::hear_video_part(video.string(), 5, 5)).error(), local_video::kBadRange);

  // Besides a full token, these are a short token, a token whose second field is not a number, and
  // an entry that is not an array, which test what the time shift does with each.
  json tokens = json::array({json::array({"xin", 100, 900, "A", "vi", false}), json::array({"ngắn", 5}),
                             json::array({"lạ", "x", nullptr}), "not a token"});
  Backend* b = &backend_;
  // The job starts while the stretch is handed over; its answers are scripted once it exists.
  std::thread scripter([b, tokens] {
    if (test::eventually([&] { return !b->file_jobs().empty(); }))
      b->script_job_status(b->file_jobs().back().job_id, {Reply::json_body(200, completed(tokens))});
  });
  // The status requests come after the upload, which waits for the job: script before then.
  auto heard = run_task(local_video::hear_video_part(video.string(), 12.34, 20));
  // Joined before any ASSERT can return. Destroying a joinable std::thread would call
  // std::terminate.
  scripter.join();
  ASSERT_TRUE(heard) << heard.error();

  double from = (*heard)["from"].get<double>();
  double to = (*heard)["to"].get<double>();
  // The answered bounds may move slightly from those asked for, within the tolerances here.
  EXPECT_NEAR(from, 12.34, 0.05);
  EXPECT_NEAR(to, 20, 0.03);
  std::vector<std::string> keys;
  for (auto& [key, value] : heard->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "tokens"}));
  // The shift is from in whole milliseconds. For example, 12.34 s gives 12340, so token times 100
  // and 900 become 12440 and 13240.
  const double offset = std::round(from * 1000);
  const auto& t = (*heard)["tokens"];
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0][1], 100 + offset);
  EXPECT_EQ(t[0][2], 900 + offset);
  // Shifted times come back as floating-point numbers even when the input was an integer.
  EXPECT_TRUE(t[0][1].is_number_float());
  EXPECT_EQ(t[0][0], "xin");
  EXPECT_EQ(t[0][5], false);
  // A two-element token still has its time shifted. Comparing dumps also checks the number's type.
  EXPECT_EQ(t[1].dump(), json::array({"ngắn", 5 + offset}).dump());
  // A non-numeric time field and a non-array entry are passed through untouched.
  EXPECT_EQ(t[2], json::array({"lạ", "x", nullptr}));
  EXPECT_EQ(t[3], "not a token");

  auto job = only_job();
  EXPECT_EQ(job.filename, "video-123");
  // The job's estimate is the answered part's length, to minus from.
  EXPECT_NEAR(job.estimated_seconds.get<double>(), to - from, 1e-9);
  auto uploads = backend_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].headers.at("x-filename"), "video-123.ogg");
  EXPECT_EQ(uploads[0].target,
            "/functions/v1/file-job?action=upload&job_id=" + job.job_id + "&language=auto&translate=0");
  expect_tone(uploads[0].body, 660, dir_.path);
  EXPECT_TRUE(eventually_cleaned());
}

TEST_F(HearClipTest, AVideoPartWithoutTokensAnswersNull) {
  fs::path video = dir_.path / "talk.mp4";
  // An MP4 with audio only and no video stream must also work.
  ASSERT_TRUE(test_support::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=660:duration=12:sample_rate=48000", "-c:a",
                                    "aac", "-b:a", "128k", video.string()}));
  ASSERT_TRUE(local_video::open(video));
  Backend* b = &backend_;
  std::thread scripter([b] {
    if (test::eventually([&] { return !b->file_jobs().empty(); }))
      b->script_job_status(b->file_jobs().back().job_id, {Reply::json_body(200, completed(nullptr))});
  });
  auto heard = run_task(local_video::hear_video_part(video.string(), 0, 10));
  scripter.join();
  ASSERT_TRUE(heard) << heard.error();
  // A completed answer without tokens gives a null tokens field rather than an empty array.
  EXPECT_TRUE((*heard)["tokens"].is_null());
  // With from at 0 the job and upload names become "video-0".
  EXPECT_EQ(only_job().filename, "video-0");
  EXPECT_EQ(backend_.uploads().at(0).headers.at("x-filename"), "video-0.ogg");
}

}  // namespace
}  // namespace quorvane::file_job
