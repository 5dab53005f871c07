#include "src/filejobs/upload.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>

#include "shell/router.hpp"
#include "src/account/account.hpp"
#include "src/filejobs/audio_file.hpp"
#include "src/filejobs/file_job.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::file_job {
namespace {

using standins::Backend;
using standins::Reply;
using test::run_task;
using test::start_task;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Deterministic for a given seed, so a failing case reproduces the same bytes; each char keeps the
// low byte of a 32-bit draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 r(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(r());
  return out;
}

// Lowercase hex of the SHA-256 digest, used to compare bodies byte for byte without printing
// megabytes on failure.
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

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A port on 127.0.0.1 where nothing listens.
unsigned short closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port; reading it back and then closing
  // the socket leaves a port that refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The percentages a call sent, as the page would see them.
struct Progress {
  // Both sink calls and seen() lock m, so reports made by a running upload can overlap with the
  // test reading them.
  std::mutex m;
  std::vector<int> values;
  // The returned sink captures this, so the Progress must outlive every call the upload makes
  // through it.
  ProgressSink sink() {
    return [this](std::uint8_t p) {
      std::lock_guard lock(m);
      values.push_back(p);
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it while reports keep arriving.
  std::vector<int> seen() {
    std::lock_guard lock(m);
    return values;
  }
};

// Folds a result into one string such as error "busy", so one EXPECT_EQ shows both success and the
// error text.
std::string outcome(const Result<void>& r) { return r ? "ok" : "error \"" + r.error() + "\""; }

// ---- pure parts -------------------------------------------------------------------------------

TEST(Urlencode, Table) {
  // Unreserved characters pass through; every other byte becomes %XX with uppercase hex, one
  // triple per UTF-8 byte, and a space becomes %20.
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"Họp nhóm.m4a", "H%E1%BB%8Dp%20nh%C3%B3m.m4a"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a\r\nb\t\x01\x7f", "a%0D%0Ab%09%01%7F"},  // control characters never reach the header raw
      {"50%+x/y?", "50%25%2Bx%2Fy%3F"},
      {"日本", "%E6%97%A5%E6%9C%AC"},
  };
  for (const auto& c : cases) EXPECT_EQ(urlencode(c.in), c.out) << c.in;
}

TEST(UploadRoutes, Table) {
  // The trailing slash on the upload server still gives a single slash before functions/v1.
  set_upload_config(UploadConfig{"https://upload.example.vn/"});
  const std::string base = "https://backend.example.vn";
  const Route relay{"https://upload.example.vn/functions/v1/file-job", true};
  const Route direct{"https://backend.example.vn/functions/v1/file-job", false};
  // Relay first, backend second; the bool marks the relay route. 99,614,720 is 95 × 1,048,576, the
  // last size still sent through the relay; one byte more leaves only the backend.
  EXPECT_EQ(upload_routes(base, 0), (std::vector<Route>{relay, direct}));
  EXPECT_EQ(upload_routes(base, 99'614'720), (std::vector<Route>{relay, direct}));
  EXPECT_EQ(upload_routes(base, 99'614'721), (std::vector<Route>{direct}));
  // A build without an upload server has no relay route.
  set_upload_config(UploadConfig{""});
  EXPECT_EQ(upload_routes(base, 10), (std::vector<Route>{direct}));
}

TEST(UploadQuery, KeysInOrderFormEncoded) {
  // Keys keep this order and values are form-encoded, so a space becomes + here, unlike the %20 in
  // the filename header, and / becomes %2F.
  EXPECT_EQ(upload_query("job-1", "auto", false), "action=upload&job_id=job-1&language=auto&translate=0");
  EXPECT_EQ(upload_query("a b/c", "zh-Hans", true), "action=upload&job_id=a+b%2Fc&language=zh-Hans&translate=1");
}

TEST(UploadName, Table) {
  // The last path component is kept when it is valid UTF-8 and a real name; a Latin-1 byte, the
  // root or .. all fall back to "audio".
  EXPECT_EQ(upload_name("/tmp/x/Họp nhóm.m4a"), "Họp nhóm.m4a");
  EXPECT_EQ(upload_name("/tmp/x/gi\xe1o.m4a"), "audio");
  EXPECT_EQ(upload_name("/"), "audio");
  EXPECT_EQ(upload_name("/tmp/x/.."), "audio");
  EXPECT_EQ(upload_name("talk.m4a"), "talk.m4a");
}

// Reads a file to its end through file_chunks and returns the bytes with the percentages reported
// along the way.
std::pair<std::string, std::vector<int>> drain(const fs::path& path, std::uint64_t size) {
  Progress progress;
  auto chunks = file_chunks(path, size, progress.sink());
  EXPECT_TRUE(chunks);
  std::string all;
  for (;;) {
    // next() yields a result holding an optional chunk: an error or an empty optional ends the
    // loop, the empty one being the normal end.
    auto next = chunks->next();
    EXPECT_TRUE(next);
    if (!next || !*next) break;
    EXPECT_LE(next->value().size(), kChunkBytes);
    all += **next;
  }
  return {all, progress.seen()};
}

TEST(FileChunks, ProgressAndChunks) {
  test_support::TempFolder dir;
  std::string bytes = random_bytes(1'000'000, 1);
  write_file(dir.path / "a.bin", bytes);
  auto [all, progress] = drain(dir.path / "a.bin", bytes.size());
  EXPECT_EQ(sha256(all), sha256(bytes));
  // Four reports for a million bytes: one per chunk, whole percentages that rise and end exactly
  // at 100.
  EXPECT_EQ(progress, (std::vector<int>{26, 52, 78, 100}));

  write_file(dir.path / "empty.bin", "");
  // A zero-length file gives no chunks and so no progress report at all, which also avoids a
  // percentage of zero out of zero.
  auto [none, quiet] = drain(dir.path / "empty.bin", 0);
  EXPECT_EQ(none, "");
  EXPECT_TRUE(quiet.empty());

  auto missing = file_chunks(dir.path / "missing.bin", 5, {});
  ASSERT_FALSE(missing);
  // Opening fails when file_chunks is called, and the error carries the system's message after the
  // fixed prefix.
  EXPECT_EQ(missing.error(), "Không mở được file: No such file or directory");
}

// A file that grows after its length was announced: the body stops at that length, and the
// percentage never passes 100.
TEST(FileChunks, GrowingFileStopsAtTheAnnouncedLength) {
  test_support::TempFolder dir;
  std::string bytes = random_bytes(600'000, 2);
  // The length handed to file_chunks is the 600,000 bytes written before the file grows by
  // 900,000.
  write_file(dir.path / "g.bin", bytes);
  Progress progress;
  auto chunks = file_chunks(dir.path / "g.bin", bytes.size(), progress.sink());
  ASSERT_TRUE(chunks);
  {
    std::ofstream grow(dir.path / "g.bin", std::ios::binary | std::ios::app);
    grow << random_bytes(900'000, 3);
  }
  std::string all;
  while (auto next = chunks->next()) {
    ASSERT_TRUE(next);
    if (!*next) break;
    all += **next;
  }
  // Only the announced bytes come back, so the sent body matches the length given up front.
  EXPECT_EQ(all.size(), bytes.size());
  EXPECT_EQ(sha256(all), sha256(bytes));
  for (int p : progress.seen()) EXPECT_LE(p, 100);
  EXPECT_EQ(progress.seen().back(), 100);
}

// ---- against the stand-in -------------------------------------------------------------------

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A keychain account unique to the test name and process keeps parallel runs from reading each
    // other's stored session.
    account::set_keychain_account(std::string("quorvane-upload-test-") + info->name() + "-" + std::to_string(::getpid()));
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    backend_.use_in_environment();
    account::clear_session();
    // The session expires an hour out, so no upload here needs a token refresh first.
    auto issued = backend_.issue_session("an@example.vn", account::now_seconds() + 3600);
    token_ = issued.access_token;
    ASSERT_TRUE(account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
    relay_on();
  }
  void TearDown() override {
    // Restores the default config and the real keychain account so later tests start from a known
    // state.
    set_upload_config(UploadConfig{});
    account::clear_session();
    account::set_keychain_account(account::kKeychainAccount);
  }
  void relay_on() { set_upload_config(UploadConfig{backend_.upload_server_url()}); }
  void relay_off() { set_upload_config(UploadConfig{""}); }

  std::string start_job() {
    auto answer = run_task(file_job_start("a.m4a", 1.0, std::nullopt));
    EXPECT_TRUE(answer) << answer.error();
    // Returns an empty id when the job could not be started, after the EXPECT has already reported
    // why.
    return answer ? (*answer)["job_id"].get<std::string>() : "";
  }
  std::size_t status_requests() const {
    std::size_t n = 0;
    // Counts calls to the function whose JSON action is "status", the job checks an upload makes
    // after an unclear attempt.
    for (const auto& x : backend_.exchanges(kFunctionPath)) n += x.json_body().value("action", "") == "status";
    return n;
  }
  std::vector<std::string> servers() const {
    std::vector<std::string> out;
    for (const auto& u : backend_.uploads()) out.push_back(u.server);
    return out;
  }

  Backend backend_;
  std::string token_;
  test_support::TempFolder dir_;
};

TEST_F(UploadTest, RelaySendsTheFileAsItIs) {
  std::string bytes = random_bytes(1'000'000, 4);
  fs::path file = dir_.path / "Họp nhóm.m4a";
  write_file(file, bytes);
  std::string job = start_job();
  Progress progress;
  EXPECT_EQ(outcome(run_task(upload(job, file.string(), "auto", true, progress.sink()))), "ok");
  auto uploads = backend_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& u = uploads[0];
  EXPECT_EQ(u.server, "relay");
  // The relay sees the same function path and query the backend would, with translate=1 from the
  // true argument.
  EXPECT_EQ(u.target, "/functions/v1/file-job?action=upload&job_id=" + job + "&language=auto&translate=1");
  EXPECT_EQ(u.headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(u.headers.at("content-length"), "1000000");
  // The filename travels percent-encoded in a header, matching the first Urlencode case.
  EXPECT_EQ(u.headers.at("x-filename"), "H%E1%BB%8Dp%20nh%C3%B3m.m4a");
  EXPECT_EQ(u.headers.at("apikey"), Backend::kAnonKey);
  EXPECT_EQ(u.headers.at("authorization"), "Bearer " + token_);
  EXPECT_EQ(u.sha256, sha256(bytes));
  EXPECT_TRUE(u.whole);
  EXPECT_EQ(progress.seen(), (std::vector<int>{26, 52, 78, 100}));
  EXPECT_EQ(backend_.file_job(job)->status, "processing");
}

TEST_F(UploadTest, WithoutAnUploadServerTheBackendTakesIt) {
  relay_off();
  std::string bytes = random_bytes(300'000, 5);
  write_file(dir_.path / "a.mp3", bytes);
  std::string job = start_job();
  EXPECT_EQ(outcome(run_task(upload(job, (dir_.path / "a.mp3").string(), "vi", false, {}))), "ok");
  // With no upload server there is a single route, so the backend takes the only attempt.
  ASSERT_EQ(servers(), (std::vector<std::string>{"backend"}));
  EXPECT_EQ(backend_.uploads()[0].sha256, sha256(bytes));
  EXPECT_TRUE(backend_.uploads()[0].target.ends_with("&language=vi&translate=0"));
}

TEST_F(UploadTest, EmptyFileIsAnEmptyBody) {
  write_file(dir_.path / "e.m4a", "");
  std::string job = start_job();
  Progress progress;
  EXPECT_EQ(outcome(run_task(upload(job, (dir_.path / "e.m4a").string(), "auto", false, progress.sink()))), "ok");
  ASSERT_EQ(backend_.uploads().size(), 1u);
  // An empty file is still sent once, with Content-Length 0, and reports no progress.
  EXPECT_EQ(backend_.uploads()[0].headers.at("content-length"), "0");
  EXPECT_TRUE(progress.seen().empty());
}

// The decisions after each kind of attempt, on the relay (not last) and the backend (last).
TEST_F(UploadTest, DecisionTable) {
  using Fault = Backend::UploadFault;
  auto answer = [](unsigned status, json body) {
    Fault f;
    f.reply = Reply::json_body(status, body);
    return f;
  };
  auto text = [](unsigned status, std::string body) {
    Fault f;
    f.reply = Reply::text(status, "text/html", std::move(body));
    return f;
  };
  auto cut = [](std::uint64_t after) {
    Fault f;
    f.cut_after = after;
    return f;
  };
  auto silent = [](unsigned status) {
    Fault f;
    f.reply = Reply::json_body(status, json{{"error", "never read"}});
    f.silent_body = true;
    return f;
  };
  // The padding pushes the error body past 64 KiB, so its JSON error is not used.
  Fault big = answer(400, json{{"error", "too_long"}, {"pad", std::string(70'000, 'x')}});
  // Per case: faults for each server, a job status set before uploading, the expected outcome, the
  // servers that saw an upload and the number of status checks.
  struct Case {
    const char* name;
    std::vector<Fault> relay;
    std::vector<Fault> backend;
    std::optional<std::pair<std::string, std::optional<std::string>>> job_status;  // set before
    std::string result;
    std::vector<std::string> servers;
    std::size_t status_checks;
  };
  std::vector<Case> cases = {
      {"relay 413 with error", {answer(413, json{{"error", "too_big"}})}, {}, {}, R"(error "too_big")", {"relay"}, 0},
      {"relay 413 without JSON", {text(413, "<html/>")}, {}, {}, R"(error "upload_failed")", {"relay"}, 0},
      {"relay 4xx body over 64 KiB", {big}, {}, {}, R"(error "upload_failed")", {"relay"}, 0},
      {"relay 4xx body never comes", {silent(400)}, {}, {}, R"(error "upload_failed")", {"relay"}, 0},
      {"relay 502, still uploading", {answer(502, json{{"error", "bad_gateway"}})}, {}, {}, "ok",
       {"relay", "backend"}, 1},
      {"relay cut, already processing", {cut(100'000)}, {}, std::make_pair("processing", std::nullopt), "ok",
       {"relay"}, 1},
      {"relay 500, job failed", {answer(500, json{})}, {}, std::make_pair("failed", "audio_broken"),
       R"(error "audio_broken")", {"relay"}, 1},
      {"relay 500, job failed without error", {answer(500, json{})}, {}, std::make_pair("failed", std::nullopt),
       R"(error "upload_failed")", {"relay"}, 1},
      {"last 503 with error", {answer(502, json{})}, {answer(503, json{{"error", "busy"}})}, {}, R"(error "busy")",
       {"relay", "backend"}, 1},
      {"last 503 without JSON", {answer(502, json{})}, {text(503, "busy")}, {}, R"(error "upload_failed")",
       {"relay", "backend"}, 1},
      {"last cut: interrupted, no check", {answer(502, json{})}, {cut(50'000)}, {}, R"(error "upload_interrupted")",
       {"relay", "backend"}, 1},
  };
  std::string bytes = random_bytes(400'000, 6);
  write_file(dir_.path / "a.m4a", bytes);
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    const auto& c = cases[ci];
    SCOPED_TRACE(c.name);
    Backend backend;  // a fresh one per case: its own uploads and status counts
    backend.use_in_environment();
    auto issued = backend.issue_session("an@example.vn", account::now_seconds() + 3600);
    ASSERT_TRUE(account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
    UploadConfig config{backend.upload_server_url()};
    // One second bounds the wait for an error body, which keeps the silent-body case short.
    config.error_body = 1s;
    set_upload_config(config);
    for (const auto& f : c.relay) backend.queue_upload_fault("relay", f);
    for (const auto& f : c.backend) backend.queue_upload_fault("backend", f);
    auto started = run_task(file_job_start("a.m4a", 1.0, std::nullopt));
    ASSERT_TRUE(started);
    std::string job = (*started)["job_id"];
    // Setting the status stands in for the backend's view of the job, which is what the status
    // check after a relay 5xx or cut reads.
    if (c.job_status) backend.set_job_status(job, c.job_status->first, c.job_status->second);
    Progress progress;
    // Rules the table pins down: a relay 4xx ends the upload with its JSON error or upload_failed
    // and no check; a relay 5xx or cut triggers one check, where uploading tries the backend,
    // processing counts as done, and failed returns the job's error or upload_failed; on the last
    // route a cut gives upload_interrupted and no further check.
    EXPECT_EQ(outcome(run_task(upload(job, (dir_.path / "a.m4a").string(), "auto", false, progress.sink()))), c.result);
    std::vector<std::string> seen;
    for (const auto& u : backend.uploads()) seen.push_back(u.server);
    EXPECT_EQ(seen, c.servers);
    std::size_t checks = 0;
    for (const auto& x : backend.exchanges(kFunctionPath)) checks += x.json_body().value("action", "") == "status";
    EXPECT_EQ(checks, c.status_checks);
    // Only the relay-502-then-backend case gets here: two servers and an ok result.
    if (c.result == "ok" && seen.size() == 2) {
      // The second attempt read the file again from its start, and progress began again.
      EXPECT_EQ(backend.uploads()[1].sha256, sha256(bytes));
      auto p = progress.seen();
      EXPECT_EQ(std::count(p.begin(), p.end(), 100), 2);
    }
  }
}

// The backend has the file once a 2xx head arrives: its body is not waited for, however long the
// wait for an error body may be.
TEST_F(UploadTest, SuccessHeadThenSilenceIsDone) {
  UploadConfig config{backend_.upload_server_url()};
  // An hour-long error-body wait would outlast the deadline, so finishing in time shows a 2xx head
  // is not followed by a read of its body.
  config.error_body = 1h;
  set_upload_config(config);
  Backend::UploadFault silent;
  silent.reply = Reply::json_body(200, json{{"ok", true}});
  silent.silent_body = true;
  backend_.queue_upload_fault("relay", silent);
  write_file(dir_.path / "a.m4a", random_bytes(100'000, 13));
  std::string job = start_job();
  auto running = start_task(upload(job, (dir_.path / "a.m4a").string(), "auto", false, {}));
  // start_task runs the upload in the background so the deadline can bound it instead of hanging
  // the test.
  ASSERT_EQ(running.wait_for(test::kDeadline), std::future_status::ready);
  EXPECT_EQ(outcome(running.get()), "ok");
  EXPECT_EQ(servers(), (std::vector<std::string>{"relay"}));
}

TEST_F(UploadTest, RelayThatDoesNotConnectFallsBackToTheBackend) {
  // A refused connection counts as a failed relay attempt: one status check sees the job still
  // uploading, and the backend takes the file.
  UploadConfig config{"http://127.0.0.1:" + std::to_string(closed_port())};
  set_upload_config(config);
  std::string bytes = random_bytes(200'000, 7);
  write_file(dir_.path / "a.m4a", bytes);
  std::string job = start_job();
  EXPECT_EQ(outcome(run_task(upload(job, (dir_.path / "a.m4a").string(), "auto", false, {}))), "ok");
  EXPECT_EQ(servers(), (std::vector<std::string>{"backend"}));
  EXPECT_EQ(backend_.uploads()[0].sha256, sha256(bytes));
  EXPECT_EQ(status_requests(), 1u);
}

// A listener on 127.0.0.1 whose accept queue is full: new connections never complete.
struct FullListener {
  int listener = -1;
  int filler = -1;
  unsigned short port = 0;
  // With a backlog of zero, the filler's connection takes the only queue place, so a later connect
  // from the upload is never completed.
  FullListener() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);  // takes the only place
  }
  ~FullListener() {
    ::close(filler);
    ::close(listener);
  }
};

TEST_F(UploadTest, RelayConnectLimitThenBackend) {
  FullListener relay;
  UploadConfig config{"http://127.0.0.1:" + std::to_string(relay.port)};
  // The 300 ms limit cuts the relay connect short; the status check then finds the job processing,
  // so nothing is uploaded anywhere.
  config.relay_connect = 300ms;
  set_upload_config(config);
  std::string bytes = random_bytes(100'000, 14);
  write_file(dir_.path / "a.m4a", bytes);
  std::string job = start_job();
  backend_.set_job_status(job, "processing");
  // The job already has its audio: no second upload.
  EXPECT_EQ(outcome(run_task(upload(job, (dir_.path / "a.m4a").string(), "auto", false, {}))), "ok");
  EXPECT_TRUE(backend_.uploads().empty());
  EXPECT_EQ(status_requests(), 1u);
}

TEST_F(UploadTest, OverTheRelayLimitGoesToTheBackendOnly) {
  // Sparse: 95 MiB + 1 byte without writing them.
  fs::path file = dir_.path / "big.m4a";
  { std::ofstream(file, std::ios::binary); }
  // resize_file extends the empty file without writing data, giving a size one byte over the relay
  // limit cheaply.
  fs::resize_file(file, kRelayMaxBytes + 1);
  std::string job = start_job();
  // The backend cuts after a million bytes; being the only route, this ends in upload_interrupted
  // with no status check.
  backend_.queue_upload_fault("backend", [] {
    Backend::UploadFault f;
    f.cut_after = 1'000'000;
    return f;
  }());
  EXPECT_EQ(outcome(run_task(upload(job, file.string(), "auto", false, {}))), R"(error "upload_interrupted")");
  EXPECT_EQ(servers(), (std::vector<std::string>{"backend"}));
  EXPECT_EQ(status_requests(), 0u);
}

TEST_F(UploadTest, CancelEndsTheRunningUpload) {
  // Reads of 16 KiB every 20 ms keep the relay busy, and 24 MB cannot all sit in socket buffers,
  // so the send is still running when cancel arrives.
  std::string bytes = random_bytes(24'000'000, 8);  // more than the socket buffers hold
  write_file(dir_.path / "long.m4a", bytes);
  std::string job = start_job();
  Backend::UploadFault slow;
  slow.read_size = 16u << 10;
  slow.read_gap = 20ms;
  backend_.queue_upload_fault("relay", slow);
  auto running = start_task(upload(job, (dir_.path / "long.m4a").string(), "auto", false, {}));
  ASSERT_TRUE(test::eventually([&] {
    auto u = backend_.uploads();
    return !u.empty() && u[0].received > 0;
  }));
  // Cancelling through the job command ends the upload with "cancelled" and stops it from trying
  // the backend or checking status.
  EXPECT_TRUE(run_task(file_job_cancel(job)));
  ASSERT_EQ(running.wait_for(test::kDeadline), std::future_status::ready);
  EXPECT_EQ(outcome(running.get()), R"(error "cancelled")");
  ASSERT_TRUE(backend_.wait_for_uploads(1, test::kDeadline));
  auto u = backend_.uploads();
  ASSERT_EQ(servers(), (std::vector<std::string>{"relay"}));  // no other route
  EXPECT_LT(u[0].received, bytes.size());
  EXPECT_FALSE(u[0].whole);
  EXPECT_EQ(status_requests(), 0u);
  EXPECT_TRUE(backend_.file_job(job)->cancelled);
}

TEST_F(UploadTest, CancelEndsAnUploadWaitingForItsAnswer) {
  write_file(dir_.path / "a.m4a", random_bytes(100'000, 9));
  std::string job = start_job();
  Backend::UploadFault stall;
  // The stall holds the reply for an hour after the whole body arrives, so only the cancel can end
  // the wait for the answer.
  stall.stall = 1h;
  backend_.queue_upload_fault("relay", stall);
  auto running = start_task(upload(job, (dir_.path / "a.m4a").string(), "auto", false, {}));
  ASSERT_TRUE(test::eventually([&] {
    auto u = backend_.uploads();
    return !u.empty() && u[0].received == 100'000;
  }));
  EXPECT_TRUE(run_task(file_job_cancel(job)));
  ASSERT_EQ(running.wait_for(test::kDeadline), std::future_status::ready);
  EXPECT_EQ(outcome(running.get()), R"(error "cancelled")");
  EXPECT_EQ(servers(), (std::vector<std::string>{"relay"}));
}

TEST_F(UploadTest, GrowingFileSendsTheAnnouncedLength) {
  std::string bytes = random_bytes(2'000'000, 10);
  fs::path file = dir_.path / "rec.m4a";
  write_file(file, bytes);
  std::string job = start_job();
  Backend::UploadFault slow;
  slow.read_size = 16u << 10;
  slow.read_gap = 5ms;
  backend_.queue_upload_fault("relay", slow);
  Progress progress;
  auto running = start_task(upload(job, file.string(), "auto", false, progress.sink()));
  // Growth starts only once the relay has received some bytes, so the length was already
  // announced.
  ASSERT_TRUE(test::eventually([&] {
    auto u = backend_.uploads();
    return !u.empty() && u[0].received > 0;
  }));
  {
    std::ofstream grow(file, std::ios::binary | std::ios::app);
    grow << random_bytes(3'000'000, 11);
  }
  ASSERT_EQ(running.wait_for(test::kDeadline), std::future_status::ready);
  EXPECT_EQ(outcome(running.get()), "ok");
  auto u = backend_.uploads();
  ASSERT_EQ(u.size(), 1u);
  // The relay receives exactly the 2,000,000 bytes present at the start, not the 3,000,000
  // appended during the send.
  EXPECT_EQ(u[0].received, bytes.size());
  EXPECT_EQ(u[0].sha256, sha256(bytes));
  for (int p : progress.seen()) EXPECT_LE(p, 100);
}

TEST_F(UploadTest, NonUtf8FileArrivesByteExact) {
  std::string bytes = random_bytes(700'000, 12);
  fs::path file = dir_.path / "gi\xe1o tr\xecnh.m4a";  // Latin-1 bytes, not UTF-8
  write_file(file, bytes);
  // The page only ever sees the lossy text picking answered.
  std::string page_path = answered_path(file);
  std::string job = start_job();
  EXPECT_EQ(outcome(run_task(upload(job, page_path, "auto", false, {}))), "ok");
  auto u = backend_.uploads();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].sha256, sha256(bytes));
  EXPECT_EQ(u[0].headers.at("x-filename"), "audio");
}

TEST_F(UploadTest, FailuresBeforeAnyAttempt) {
  std::string job = start_job();
  // The missing file is reported with the same text file_chunks gives.
  EXPECT_EQ(outcome(run_task(upload(job, (dir_.path / "missing.m4a").string(), "auto", false, {}))),
            R"(error "Không mở được file: No such file or directory")");
  write_file(dir_.path / "a.m4a", "abc");
  account::clear_session();
  EXPECT_EQ(outcome(run_task(upload(job, (dir_.path / "a.m4a").string(), "auto", false, {}))), R"(error "signed_out")");
  ::unsetenv("QUORVANE_SUPABASE_ANON_KEY");
  // With both the session and the anon key gone the answer is not_configured, so the missing key
  // is reported ahead of the missing session.
  EXPECT_EQ(outcome(run_task(upload(job, (dir_.path / "a.m4a").string(), "auto", false, {}))),
            R"(error "not_configured")");
  // None of the three failures opened an upload on either server.
  EXPECT_TRUE(backend_.uploads().empty());
}

TEST(UploadCommands, TheCommand) {
  auto table = upload_commands();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "file_job_upload");
  std::vector<std::string> keys;
  for (const auto& p : table[0].params) {
    keys.push_back(p.key);
    EXPECT_FALSE(p.optional);
  }
  // Parameter keys are in this order, and none of them is optional.
  EXPECT_EQ(keys, (std::vector<std::string>{"jobId", "path", "language", "translate", "onProgress"}));
}

}  // namespace
}  // namespace quorvane::file_job
