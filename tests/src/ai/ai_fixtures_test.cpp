// The recorded AI answers of the backend stand-in, driven through the real AI transport: each
// fixture gives the answer, the sentence or the cut-off text it was recorded for, and the stand-in
// routes answers by feature, keeps the request bodies and counts the requests in flight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "src/ai/ai_stream.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/run_task.hpp"

namespace quorvane::account {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using standins::Backend;
using namespace std::chrono_literals;

using test::run_task;

// Fixed time used on both sides: SetUp gives it to the backend and to the client clock, so a
// session issued to expire at kNow + 3600 is one hour from expiry for both, whatever the real
// time.
constexpr std::uint64_t kNow = 1'800'000'000;

// Each test gets its own temporary home, its own keychain account and a backend whose freshly
// issued session is saved before the test body runs; TearDown clears the session, restores the
// clock and the keychain account, and removes the home.
class AiFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and a random number together keep parallel test processes and reruns from sharing
    // one directory.
    std::random_device random;
    home_ = fs::temp_directory_path() / ("quorvane-ai-fixtures-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(random()));
    fs::create_directories(home_);
    // HOME and the XDG directories point into the throwaway directory, so anything written under
    // them is removed by TearDown.
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      ::setenv(var, home_.c_str(), 1);
    // Proxy settings inherited from the caller's environment are dropped so requests reach the
    // local backend directly.
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and pid in the account keep concurrent tests from reading or overwriting each
    // other's saved session; TearDown puts kKeychainAccount back.
    set_keychain_account(std::string("quorvane-session-test-") + info->name() + "-" + std::to_string(::getpid()));
    backend_.use_in_environment();
    backend_.set_now(kNow);
    set_clock([] { return kNow; });
    // Clearing first means the only session present is the one issued below.
    clear_session();
    auto issued = backend_.issue_session("an@example.vn", kNow + 3600);
    // ASSERT in SetUp stops the test before its body if the session cannot be saved.
    ASSERT_TRUE(save_session(Session{issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
  }

  void TearDown() override {
    clear_session();
    // An empty callable replaces the fixed clock set in SetUp.
    set_clock({});
    set_keychain_account(kKeychainAccount);
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  Backend backend_;
  fs::path home_;
};

// Every .json file in the fixture directory must load through ai_fixture and carry a string
// "about"; unknown fixture names and a reply with the misspelled key "contnet" must throw.
TEST_F(AiFixtures, EveryFixtureReadsAndIsDescribed) {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(standins::ai_fixture_dir())) {
    if (entry.path().extension() != ".json") continue;
    ++count;
    std::string name = entry.path().stem().string();
    EXPECT_NO_THROW((void)standins::ai_fixture(name)) << name;
    std::ifstream in(entry.path());
    json fixture = json::parse(in);
    EXPECT_TRUE(fixture.contains("about") && fixture["about"].is_string()) << name;
  }
  // The lower bound keeps the loop from passing vacuously on an empty or wrong directory.
  EXPECT_GE(count, 40u);
  EXPECT_THROW((void)standins::ai_fixture("no_such_fixture"), std::runtime_error);
  EXPECT_THROW((void)standins::ai_reply(json{{"contnet", "typo"}}), std::runtime_error);
}

// One fixture is queued for "summary" per case and read back through ai_complete; an empty
// expected content means the call must fail with exactly that error sentence.
TEST_F(AiFixtures, PlainAnswersThroughTheTransport) {
  struct Case {
    const char* fixture;
    std::string content;  // empty: fails with `error`
    std::string error;
  } cases[] = {
      {"summary_fenced", "```json\n{", ""},
      {"summary_prose", "Đây là bản tóm tắt cuộc họp:\n{", ""},
      {"summary_no_object", "Xin lỗi, tôi không thể tóm tắt nội dung này.", ""},
      {"title_plain", "\"**Kế hoạch   quý 4.**\"", ""},
      // Only Unicode white space: no content, although no ASCII space surrounds it.
      {"summary_empty_content", "", kNoContent},
      {"status_401", "", kSignInSentence},
      {"status_402", "", kOutOfMinutes},
      {"status_429", "", kAiTooManyRequests},
      {"status_503", "", "Dịch vụ xử lý tạm thời không khả dụng (HTTP 503)"},
  };
  for (const auto& c : cases) {
    backend_.queue_ai("summary", standins::ai_fixture(c.fixture));
    auto answer = run_task(ai_complete("sys", "u", 100, true, "summary"));
    if (c.content.empty()) {
      ASSERT_FALSE(answer.ok()) << c.fixture;
      EXPECT_EQ(answer.error(), c.error) << c.fixture;
    } else {
      ASSERT_TRUE(answer.ok()) << c.fixture << ": " << answer.error();
      // Only the start is pinned, e.g. summary_fenced must keep its leading code fence rather than
      // lose it.
      EXPECT_TRUE(answer->starts_with(c.content)) << c.fixture << ": " << *answer;
    }
  }
}

// U+3000 at the start and U+00A0 plus a line feed at the end are removed, while the spaces inside
// stay.
TEST_F(AiFixtures, PlainAnswerIsTrimmedOfUnicodeWhiteSpace) {
  backend_.queue_ai("title", standins::ai_reply(json{{"content", "\u3000Kế hoạch quý 4\u00a0\n"}}));
  auto answer = run_task(ai_complete("sys", "u", 100, false, "title"));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "Kế hoạch quý 4");
}

// A cut, error event, bad event or missing end mark after some text still returns the text so far
// with finish reason "length"; a cut or error before any text fails with kStreamLost.
TEST_F(AiFixtures, StreamedAnswersThroughTheTransport) {
  struct Case {
    const char* fixture;
    std::string content;  // empty: fails with `error`
    std::optional<std::string> finish;
    std::string error;
  } cases[] = {
      {"chat_stream", "Nhóm chốt ngân sách 2 tỷ [[s2]] và giao Lan gửi bảng [[s3]].\n\n[[next]]\n1. Ai duyệt chi?\n- Khi nào rà soát?\n",
       "stop", ""},
      {"chat_length", "Đoạn đầu của câu trả lời.\n\nĐoạn hai đang viết dở", "length", ""},
      {"chat_cut_after_text", "Nhóm chốt ngân sách ", "length", ""},
      {"chat_cut_mid_char", "Ngân sách ", "length", ""},
      {"chat_cut_before_text", "", std::nullopt, ai_stream::kStreamLost},
      {"chat_error_event", "Nhóm chốt ngân sách", "length", ""},
      {"chat_error_first", "", std::nullopt, ai_stream::kStreamLost},
      {"chat_no_done", "Câu trả lời không có dấu kết thúc", "length", ""},
      {"chat_bad_event", "Một phần", "length", ""},
      {"chat_wrong_content_type", "", std::nullopt, kNoStreaming},
      {"writer_repeated_heading", " và giao việc.\n\n## Việc cần làm\n\nLan gửi bảng.\n\n# Kế hoạch quý 4\n\n## Ngân sách\n\nLặp lại.",
       "length", ""},
      {"status_402", "", std::nullopt, kOutOfMinutes},
  };
  for (const auto& c : cases) {
    backend_.queue_ai("note_chat", standins::ai_fixture(c.fixture));
    std::vector<std::string> seen;
    auto answer = run_task(ai_complete_stream("sys", "u", 100, "note_chat", [&](const std::string& t) { seen.push_back(t); }));
    if (c.content.empty()) {
      ASSERT_FALSE(answer.ok()) << c.fixture;
      EXPECT_EQ(answer.error(), c.error) << c.fixture;
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.fixture << ": " << answer.error();
    EXPECT_EQ(answer->content, c.content) << c.fixture;
    EXPECT_EQ(answer->finish_reason, c.finish) << c.fixture;
    // Checked first so that seen.back() is never called on an empty vector.
    ASSERT_FALSE(seen.empty()) << c.fixture;
    EXPECT_EQ(seen.back(), c.content) << c.fixture;
  }
}

// Three ways of routing are mixed: a per-feature queue used in order, a standing per-feature
// answer that is not used up, and a responder built from the request body.
TEST_F(AiFixtures, AnswersGoByFeatureAndBodiesAreKept) {
  backend_.queue_ai_fixtures("title", {"title_plain", "title_han"});
  backend_.set_ai_feature_answer("han_repair", standins::ai_fixture("han_repair_one"));
  backend_.set_ai_responder("summary", [](const json& body) {
    return standins::ai_reply(json{{"content", "tóm tắt của " + body["user"].get<std::string>()}});
  });
  // Trace: "một" gets title_plain, "hai" gets title_han, and "ba" finds the queue empty;
  // han_repair answers the same twice.
  EXPECT_EQ(*run_task(ai_complete("s", "một", 10, false, "title")), "\"**Kế hoạch   quý 4.**\"");
  EXPECT_EQ(*run_task(ai_complete("s", "u", 10, true, "han_repair")), R"({"sentences": ["Ngân sách tăng 10%."]})");
  EXPECT_EQ(*run_task(ai_complete("s", "hai", 10, false, "title")), "Kế hoạch 预算 quý 4");
  EXPECT_EQ(*run_task(ai_complete("s", "bản ghi", 10, true, "summary")), "tóm tắt của bản ghi");
  EXPECT_EQ(*run_task(ai_complete("s", "u", 10, true, "han_repair")), R"({"sentences": ["Ngân sách tăng 10%."]})");
  // The title queue is used up: the general answer applies again.
  EXPECT_EQ(*run_task(ai_complete("s", "ba", 10, false, "title")), "Xin chào");

  // Bodies are kept per feature in arrival order: 3 titles, 2 han_repair and 1 summary make the 6
  // returned without a feature.
  auto titles = backend_.ai_bodies("title");
  ASSERT_EQ(titles.size(), 3u);
  EXPECT_EQ(titles[0]["user"], "một");
  EXPECT_EQ(titles[2]["user"], "ba");
  EXPECT_EQ(backend_.ai_bodies("han_repair").size(), 2u);
  EXPECT_EQ(backend_.ai_bodies().size(), 6u);
  // The client may read an answer before the server has closed its books on it.
  ASSERT_TRUE(backend_.wait_for_ai([](const Backend::AiTally& t) { return t.finished == 6; }, 30s));
  auto tally = backend_.ai_tally();
  EXPECT_EQ(tally.in_flight, 0u);
  EXPECT_EQ(tally.abandoned, 0u);
}

// A client that sends a request to the AI function and can walk away from it.
class RawRequest {
 public:
  // The port is the text after the last ':' of base_url, e.g. "…:8123" gives "8123"; the whole
  // request is written synchronously and nothing is read, since io_ is never run.
  RawRequest(const std::string& base_url, const std::string& token, const json& body) : socket_(io_) {
    auto port = base_url.substr(base_url.rfind(':') + 1);
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(socket_, resolver.resolve("127.0.0.1", port));
    std::string text = body.dump();
    std::string request = "POST /functions/v1/ai-complete HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + std::string(Backend::kAnonKey) +
                          "\r\nAuthorization: Bearer " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                          "\r\n\r\n" + text;
    asio::write(socket_, asio::buffer(request));
  }
  // Closing the socket is what the backend sees as the client walking away.
  void abandon() { socket_.close(); }

 private:
  // Declared before socket_ so it is built first and destroyed last, as socket_ is constructed
  // from it.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// Three raw requests on stalling fixtures stay open; closing one must move it from in flight to
// abandoned, and closing the rest must leave 3 abandoned, none finished and a peak of 3.
TEST_F(AiFixtures, RequestsInFlightAndAbandonedAnswersAreCounted) {
  // RawRequest sends the token itself, bypassing the saved session, so it needs one in hand.
  auto issued = backend_.issue_session("an@example.vn", kNow + 3600);
  backend_.queue_ai_fixtures("writer", {"stall", "stall_stream", "stall"});
  json body = {{"system", "s"}, {"user", "u"}, {"feature", "writer"}, {"max_tokens", 10}};
  std::vector<std::unique_ptr<RawRequest>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<RawRequest>(backend_.base_url(), issued.access_token, body));
  // On timeout the message shows the tally and the target of the last exchange, to show how far
  // the requests got.
  ASSERT_TRUE(backend_.wait_for_ai([](const Backend::AiTally& t) { return t.in_flight == 3; }, 30s))
      << backend_.ai_tally().in_flight << " in flight, " << backend_.ai_tally().abandoned << " abandoned, " << backend_.ai_tally().finished << " finished after " << backend_.exchanges().size() << " requests: "
      << (backend_.exchanges().empty() ? "" : backend_.exchanges().back().target);
  EXPECT_EQ(backend_.ai_tally().most_in_flight, 3u);
  clients[1]->abandon();
  ASSERT_TRUE(backend_.wait_for_ai([](const Backend::AiTally& t) { return t.abandoned == 1; }, 30s));
  EXPECT_EQ(backend_.ai_tally().in_flight, 2u);
  clients[0]->abandon();
  clients[2]->abandon();
  ASSERT_TRUE(backend_.wait_for_ai([](const Backend::AiTally& t) { return t.abandoned == 3; }, 30s));
  auto tally = backend_.ai_tally();
  EXPECT_EQ(tally.in_flight, 0u);
  // Closing before the answer completes counts as abandoned, not finished.
  EXPECT_EQ(tally.finished, 0u);
  EXPECT_EQ(tally.most_in_flight, 3u);
}

}  // namespace
}  // namespace quorvane::account
