/*
 * Exercises the four backend calls of a file job, start, status, cancel and cleanup, against a
 * test backend, checking the body and headers each call sends and how each reply, timeout or
 * missing session becomes a value or an error code. Before each test the fixture gives the test
 * its own keychain account, clears proxy variables, points the environment at the backend and
 * saves a fresh session. TearDown restores default timing and the keychain account, since the
 * tests change both. bodies() reads back what reached the function path. A last test checks the
 * command table the page uses and that the router refuses bad arguments.
 */
#include "src/filejobs/file_job.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "shell/router.hpp"
#include "src/account/account.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/run_task.hpp"

namespace quorvane::file_job {
namespace {

using standins::Backend;
using standins::Reply;
using test::run_task;
using namespace std::chrono_literals;

class FileJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The account name holds the test name and process id, so concurrent runs keep separate
    // sessions.
    account::set_keychain_account(std::string("quorvane-filejob-test-") + info->name() + "-" + std::to_string(::getpid()));
    // A proxy variable could send requests somewhere other than the test backend.
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    backend_.use_in_environment();
    account::clear_session();
    // A session that stays valid for an hour.
    auto issued = backend_.issue_session("an@example.vn", account::now_seconds() + 3600);
    ASSERT_TRUE(account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
    // Default timing for every test, since AnswerTable shortens the limits.
    set_client_timing(ClientTiming{});
  }
  void TearDown() override {
    set_client_timing(ClientTiming{});
    account::clear_session();
    account::set_keychain_account(account::kKeychainAccount);
  }
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& x : backend_.exchanges(kFunctionPath)) out.push_back(x.json_body());
    return out;
  }

  Backend backend_;
};

// Renders either kind of result as text, so one table can compare value and void operations.
std::string outcome(const Result<json>& r) { return r ? "value " + r->dump() : "error \"" + r.error() + "\""; }
std::string outcome(const Result<void>& r) { return r ? "ok" : "error \"" + r.error() + "\""; }

TEST_F(FileJobTest, StartSendsTheBodyAndAnswersTheJob) {
  struct Case {
    std::optional<double> seconds;
    std::optional<std::string> purpose;
    json sent_seconds;
    const char* sent_purpose;
  };
  // NaN and infinity cannot be JSON numbers; both are sent as null, like a missing estimate.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Only the exact text "watch" is sent as it is; other case, spaces, other words or no purpose
  // become "file".
  std::vector<Case> cases = {
      {61.5, "watch", 61.5, "watch"},
      {61.5, "Watch", 61.5, "file"},
      {0.0, " watch", 0.0, "file"},
      {std::nullopt, "watch ", nullptr, "file"},
      {12.0, "file", 12.0, "file"},
      {12.0, "other", 12.0, "file"},
      {nan, std::nullopt, nullptr, "file"},
      {inf, "", nullptr, "file"},
  };
  for (const auto& c : cases) {
    auto answer = run_task(file_job_start("Họp nhóm.m4a", c.seconds, c.purpose));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE((*answer)["job_id"].is_string());
    std::string job_id = (*answer)["job_id"];
    auto job = backend_.file_job(job_id);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->purpose, c.sent_purpose) << c.purpose.value_or("(none)");
    EXPECT_EQ(job->estimated_seconds, c.sent_seconds) << c.purpose.value_or("(none)");
    EXPECT_EQ(job->filename, "Họp nhóm.m4a");
  }
  // The key is always there, even when null, and keys go in byte order.
  auto last = backend_.exchanges(kFunctionPath).back();
  // Besides the body, each call sends the anonymous key, a bearer token and a JSON content type.
  EXPECT_EQ(last.body, R"({"action":"start","estimated_seconds":null,"filename":"Họp nhóm.m4a","purpose":"file"})");
  EXPECT_EQ(last.header("apikey"), Backend::kAnonKey);
  EXPECT_TRUE(last.header("authorization").starts_with("Bearer "));
  EXPECT_EQ(last.header("content-type"), "application/json");
}

TEST_F(FileJobTest, EachOperationSendsItsAction) {
  auto started = run_task(file_job_start("a.mp3", 3.0, std::nullopt));
  ASSERT_TRUE(started);
  std::string id = (*started)["job_id"];
  auto status = run_task(file_job_status(id));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "uploading");
  EXPECT_TRUE(run_task(file_job_cleanup(id)));
  EXPECT_TRUE(backend_.file_job(id)->cleaned);
  EXPECT_TRUE(run_task(file_job_cancel(id)));
  EXPECT_TRUE(backend_.file_job(id)->cancelled);
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 4u);
  // sent[0] is the start body; the others carry only the action and the job id.
  EXPECT_EQ(sent[1], (json{{"action", "status"}, {"job_id", id}}));
  EXPECT_EQ(sent[2], (json{{"action", "cleanup"}, {"job_id", id}}));
  EXPECT_EQ(sent[3], (json{{"action", "cancel"}, {"job_id", id}}));
}

// What each operation makes of one answer of the backend.
TEST_F(FileJobTest, AnswerTable) {
  // Both replies start with the same half of a JSON body: cut then closes the connection, hangs
  // keeps it open and silent.
  auto cut = Reply::json_body(200, json{{"status", "completed"}});
  cut.pieces = {R"({"status":"comp)"};
  cut.cut = true;
  auto hangs = cut;
  hangs.cut = false;
  hangs.hang = true;
  auto stalled = Reply::json_body(200, json{{"status", "completed"}});
  // No head for 60 s.
  stalled.stall = 60s;
  // Larger than any answer is allowed to be; valid JSON all the same.
  auto huge = Reply::text(200, "application/json", "\"" + std::string((64u << 20) + 16, 'a') + "\"");
  struct Case {
    const char* name;
    Reply reply;
    std::string value_answer;  // start and status
    std::string void_answer;   // cancel and clean-up
  };
  // 401 gives signed_out and 402 insufficient_credit; any other failure with a string error gives
  // that string, even an empty one, else unavailable. A 2xx body that cannot be read gives null
  // for start and status and ok for cancel and cleanup.
  std::vector<Case> cases = {
      {"2xx JSON", Reply::json_body(200, json{{"status", "processing"}}), R"(value {"status":"processing"})", "ok"},
      {"401", Reply::json_body(401, json{{"error", "x"}}), R"(error "signed_out")", R"(error "signed_out")"},
      {"402 whatever its body", Reply::json_body(402, json{{"error", "x"}}), R"(error "insufficient_credit")",
       R"(error "insufficient_credit")"},
      {"500 error x", Reply::json_body(500, json{{"error", "x"}}), R"(error "x")", R"(error "x")"},
      {"500 empty error", Reply::json_body(500, json{{"error", ""}}), R"(error "")", R"(error "")"},
      {"500 error a number", Reply::json_body(500, json{{"error", 5}}), R"(error "unavailable")",
       R"(error "unavailable")"},
      {"500 HTML", Reply::text(500, "text/html", "<html>oops</html>"), R"(error "unavailable")",
       R"(error "unavailable")"},
      {"500 no body", Reply::text(500, "text/plain", ""), R"(error "unavailable")", R"(error "unavailable")"},
      {"2xx not JSON", Reply::text(200, "text/plain", "ok"), "value null", "ok"},
      {"2xx empty", Reply::text(204, "text/plain", ""), "value null", "ok"},
      {"2xx cut off", cut, "value null", "ok"},
      {"2xx head then silence", hangs, "value null", "ok"},
      {"2xx over 64 MiB", huge, "value null", "ok"},
      {"no head in time", stalled, R"(error "offline")", R"(error "offline")"},
  };
  using Op = std::function<std::string(const std::string&)>;
  std::vector<std::pair<const char*, Op>> ops = {
      {"start", [](const std::string&) { return outcome(run_task(file_job_start("a.mp3", 1.0, "file"))); }},
      {"status", [](const std::string& id) { return outcome(run_task(file_job_status(id))); }},
      {"cancel", [](const std::string& id) { return outcome(run_task(file_job_cancel(id))); }},
      {"cleanup", [](const std::string& id) { return outcome(run_task(file_job_cleanup(id))); }},
  };
  for (const auto& c : cases) {
    for (std::size_t o = 0; o < ops.size(); ++o) {
      if (std::string(c.name) == "2xx over 64 MiB" && o > 1) continue;  // once per kind is enough
      // Short limits only where the limit is what is tested: a loaded machine may answer slowly.
      const bool waits = c.reply.stall.count() > 0 || c.reply.hang;
      // Each of the four limits at 1.5 s.
      set_client_timing(waits ? ClientTiming{1500ms, 1500ms, 1500ms, 1500ms} : ClientTiming{});
      backend_.queue_reply(kFunctionPath, c.reply);
      // The job id is ignored by start.
      std::string got = ops[o].second("job-1");
      EXPECT_EQ(got, o < 2 ? c.value_answer : c.void_answer) << c.name << " / " << ops[o].first;
    }
  }
}

TEST_F(FileJobTest, SignedOutOrUnconfiguredSendsNothing) {
  account::clear_session();
  // Without a session all four fail as signed_out and nothing is sent.
  EXPECT_EQ(outcome(run_task(file_job_start("a.mp3", 1.0, std::nullopt))), R"(error "signed_out")");
  EXPECT_EQ(outcome(run_task(file_job_status("j"))), R"(error "signed_out")");
  EXPECT_EQ(outcome(run_task(file_job_cancel("j"))), R"(error "signed_out")");
  EXPECT_EQ(outcome(run_task(file_job_cleanup("j"))), R"(error "signed_out")");
  EXPECT_EQ(backend_.count(kFunctionPath), 0u);

  ::unsetenv("QUORVANE_SUPABASE_URL");
  // Without the backend address the calls fail as not_configured and nothing is sent.
  EXPECT_EQ(outcome(run_task(file_job_status("j"))), R"(error "not_configured")");
  EXPECT_EQ(outcome(run_task(file_job_cancel("j"))), R"(error "not_configured")");
  EXPECT_EQ(backend_.count(kFunctionPath), 0u);
}

TEST_F(FileJobTest, UnreachableBackendIsOffline) {
  backend_.use_in_environment();
  ::setenv("QUORVANE_SUPABASE_URL", "http://127.0.0.1:9", 1);  // discard: nothing listens
  // A refused connection gives offline.
  EXPECT_EQ(outcome(run_task(file_job_status("j"))), R"(error "offline")");
}

TEST(FileJobCommands, TheFourPageCommands) {
  // client_commands lists the four commands in this order.
  auto table = client_commands();
  std::vector<std::string> names;
  for (const auto& c : table) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"file_job_start", "file_job_status", "file_job_cancel", "file_job_cleanup"}));
  shell::Router router(table);
  // Arguments are refused before the command runs.
  shell::Call call;
  call.command = "file_job_start";
  // start without a filename is refused; a null estimate with one is accepted.
  call.payload = json{{"estimatedSeconds", nullptr}};
  auto refused = shell::Router::decode(*router.find("file_job_start"), call);
  EXPECT_FALSE(refused);
  call.payload = json{{"filename", "a.mp3"}, {"estimatedSeconds", nullptr}};
  EXPECT_TRUE(shell::Router::decode(*router.find("file_job_start"), call));
  // An estimate sent as a string is refused.
  call.payload = json{{"filename", "a.mp3"}, {"estimatedSeconds", "12"}};
  EXPECT_FALSE(shell::Router::decode(*router.find("file_job_start"), call));
  // A numeric jobId is refused.
  call.payload = json{{"jobId", 5}};
  EXPECT_FALSE(shell::Router::decode(*router.find("file_job_status"), call));
}

}  // namespace
}  // namespace quorvane::file_job
