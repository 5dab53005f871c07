#include "src/account/account.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "shell/runtime.hpp"
#include "src/ai/ai_stream.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::account {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using standins::Backend;
using standins::Reply;
using namespace std::chrono_literals;

// Runs a task on the async runtime (Result values have no default, which use_future would need).
using test::run_task;
using test::start_task;

// A fixed clock in seconds, shared by the module and the backend, so expiry arithmetic in the
// tests is exact: sign_in() defaults to kNow + 3600.
constexpr std::uint64_t kNow = 1'800'000'000;
// Paths that backend_.count and backend_.exchanges group requests by; a refresh is counted under
// kToken even though its target also carries a query string.
constexpr const char* kFunction = "/functions/v1/speech-session";
constexpr const char* kAi = "/functions/v1/ai-complete";
constexpr const char* kToken = "/auth/v1/token";

// Each test: its own HOME and XDG folders, its own keychain item, its own backend, a fixed clock.
class AccountTest : public ::testing::Test {
 protected:
  // HOME and the XDG folders point at a fresh folder before anything writes, so whatever the
  // module stores lands where TearDown removes it and NoTokenInAnyLogLineOrFile scans it.
  void SetUp() override {
    std::random_device random;
    // The pid and a random number keep the folder distinct between processes and between runs.
    home_ = fs::temp_directory_path() / ("quorvane-account-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(random()));
    fs::create_directories(home_);
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      ::setenv(var, home_.c_str(), 1);
    // Proxy variables are removed so requests go straight to the local backend, and a refused
    // connection is not masked by a proxy.
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // A keychain account named after the test and the pid keeps sessions from leaking between
    // tests or between concurrent test runs.
    set_keychain_account(std::string("quorvane-session-test-") + info->name() + "-" + std::to_string(::getpid()));
    backend_.use_in_environment();
    backend_.set_now(kNow);
    set_clock([] { return kNow; });
    // Resets limits a previous test may have shortened, then clears the session so every test
    // starts signed out with an empty cache.
    set_timing(Timing{});
    clear_session();
  }

  // Restores the module-wide state in the opposite order. Putting back kKeychainAccount and an
  // empty clock matters because later tests without this fixture use the defaults.
  void TearDown() override {
    clear_session();
    set_clock({});
    set_timing(Timing{});
    set_keychain_account(kKeychainAccount);
    // The error_code overload of remove_all reports failure instead of throwing, so a half-removed
    // folder cannot abort teardown.
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  // Signs in as the stand-in's user with an access token valid until `expires_at`.
  Session sign_in(std::uint64_t expires_at = kNow + 3600, const std::string& email = "an@example.vn") {
    // The backend issues tokens it will accept, and they are saved through the module. EXPECT
    // rather than ASSERT is used because gtest's ASSERT only works in functions returning void.
    auto issued = backend_.issue_session(email, expires_at);
    Session session{issued.access_token, issued.refresh_token, issued.expires_at, issued.email};
    EXPECT_TRUE(save_session(session).ok());
    return session;
  }

  // Reads the keychain item directly, bypassing the module's cache. It gives nothing both when the
  // item cannot be opened and when it holds no password, so after clear_session it is empty.
  static std::optional<std::string> stored_text() {
    auto item = entry();
    if (!item) return std::nullopt;
    auto text = item->password();
    if (!text) return std::nullopt;
    return *text;
  }

  // Puts text in the keychain item directly, leaving the cache empty as at a fresh start.
  static void store_raw(const std::string& text) {
    // Clearing first empties the module's cache, so the next load_session has to parse exactly the
    // raw text written here.
    clear_session();
    ASSERT_TRUE(entry()->set_password(text).ok());
  }

  Backend backend_;
  fs::path home_;
};

// ---- settings --------------------------------------------------------------------------------

TEST(Settings, NormalisationTable) {
  struct Case {
    std::optional<std::string> value;  // nothing: unset
    std::string fallback;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, "https://default.example", "https://default.example"},
      {"   ", "https://default.example", "https://default.example"},
      {"", "https://default.example/", "https://default.example"},
      {"https://x.example//  ", "https://default.example", "https://x.example"},
      {"  https://x.example/ / ", "", "https://x.example"},
      {"/", "https://default.example", std::nullopt},
      {"\xff\xfe", "https://default.example", "https://default.example"},
      {std::nullopt, "", std::nullopt},
      {" key ", "", "key"},
  };
  for (const auto& c : cases) {
    // Each case sets or removes the variable, and the unsetenv after the loop keeps it from
    // leaking into later tests.
    if (c.value) ::setenv("QUORVANE_TEST_SETTING", c.value->c_str(), 1);
    else ::unsetenv("QUORVANE_TEST_SETTING");
    EXPECT_EQ(setting("QUORVANE_TEST_SETTING", c.fallback), c.expected) << c.value.value_or("(unset)");
  }
  ::unsetenv("QUORVANE_TEST_SETTING");
}

// config() needs both values after cleaning (" key\n" becomes "key"). A base address of "/" or a
// missing key makes the whole configuration absent.
TEST(Settings, BothOrNothing) {
  ::setenv(kBaseUrlVariable, "https://x.example/", 1);
  ::setenv(kAnonKeyVariable, " key\n", 1);
  auto both = config();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->base_url, "https://x.example");
  EXPECT_EQ(both->anon_key, "key");
  ::setenv(kBaseUrlVariable, "/", 1);
  EXPECT_FALSE(config());
  ::setenv(kBaseUrlVariable, "https://x.example", 1);
  ::unsetenv(kAnonKeyVariable);  // the compiled-in key is empty
  EXPECT_FALSE(config());
}

// With nothing configured, each entry point fails before any network use. function_call reports
// the short kNotConfigured, while the AI and auth calls report the sentence form.
TEST(Settings, UnconfiguredBuildRunsSignedOut) {
  ::unsetenv(kBaseUrlVariable);
  ::unsetenv(kAnonKeyVariable);
  EXPECT_EQ(run_task(function_call("speech-session", json::object())).error(), kNotConfigured);
  EXPECT_EQ(run_task(ai_complete("s", "u", 10, false, "title")).error(), kNotConfiguredSentence);
  EXPECT_EQ(run_task(ai_complete_stream("s", "u", 10, "writer", {})).error(), kNotConfiguredSentence);
  EXPECT_EQ(run_task(auth_post("otp", json::object())).error(), kNotConfiguredSentence);
  EXPECT_FALSE(signed_in());
}

// The base ends in "//  ", yet the request target carries exactly one slash before the function
// path, and every function call sends the anon key, the session's bearer token and a JSON content
// type.
TEST_F(AccountTest, AddressesHaveOneSlashAfterACleanedBase) {
  ::setenv(kBaseUrlVariable, (backend_.base_url() + "//  ").c_str(), 1);
  sign_in();
  ASSERT_TRUE(run_task(credit_call(json{{"action", "balance"}})).ok());
  auto seen = backend_.exchanges(kFunction);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/functions/v1/speech-session");
  EXPECT_EQ(seen[0].header("apikey"), Backend::kAnonKey);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + load_session()->access_token);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

// signed_in() also needs a usable configuration, so a stored session counts for nothing once the
// base address cleans down to empty, and no request is sent.
TEST_F(AccountTest, UnconfiguredByASlashIsSignedOutEvenWithAStoredSession) {
  sign_in();
  EXPECT_TRUE(signed_in());
  ::setenv(kBaseUrlVariable, "/", 1);
  EXPECT_FALSE(signed_in());
  EXPECT_EQ(run_task(function_call("speech-session", json::object())).error(), kNotConfigured);
  EXPECT_EQ(backend_.count(kFunction), 0u);
}

// ---- error vocabulary against the stand-in ---------------------------------------------------

TEST_F(AccountTest, FunctionCallErrorMapping) {
  sign_in();
  // Mapping as the cases show: any 200 is returned as-is, even with an "error" member, and a
  // non-JSON 200 gives null. 401 maps to kSignedOut and 402 to kInsufficientCredit. Other failures
  // pass a string "error" member through verbatim, even an empty one, and fall back to
  // kUnavailable when that member is missing or not a string, or the body is not a JSON object.
  struct Case {
    Reply reply;
    std::optional<std::string> error;  // nothing: success
    json answer = nullptr;
  } cases[] = {
      {Reply::json_body(200, json{{"ok", true}, {"error", "ignored"}}), std::nullopt, json{{"ok", true}, {"error", "ignored"}}},
      {Reply::text(200, "text/html", "<html>"), std::nullopt, nullptr},
      {Reply::json_body(401, json{{"error", "jwt"}}), kSignedOut},
      {Reply::json_body(402, json{{"error", "no_minutes"}}), kInsufficientCredit},
      {Reply::json_body(429, json{{"error", "rate_limited"}}), "rate_limited"},
      {Reply::json_body(429, json::object()), kUnavailable},
      {Reply::json_body(429, json{{"error", 5}}), kUnavailable},
      {Reply::json_body(429, json{{"error", ""}}), ""},
      {Reply::json_body(500, json{{"error", "unknown_package"}}), "unknown_package"},
      {Reply::text(500, "text/html", "<h1>oops</h1>"), kUnavailable},
      {Reply::json_body(503, json::array()), kUnavailable},
  };
  for (const auto& c : cases) {
    // Each queued reply is consumed by exactly one call, so every case sees its own reply.
    backend_.queue_reply(kFunction, c.reply);
    auto result = run_task(credit_call(json{{"action", "balance"}}));
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.reply.status << " " << c.reply.body;
      EXPECT_EQ(result.error(), *c.error) << c.reply.status << " " << c.reply.body;
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, c.answer);
    }
  }
  // A 401 from a function leaves the stored session alone.
  EXPECT_TRUE(stored_text());
}

TEST_F(AccountTest, AiCompletionErrorMapping) {
  sign_in();
  // AI failures get their own sentences: 401, 402 and 429 have fixed ones, and other statuses put
  // the HTTP code in the text. A 200 without usable content (blank, not a string, or not JSON)
  // gives kNoContent.
  struct Case {
    Reply reply;
    std::string error;
  } cases[] = {
      {Reply::json_body(401, json{{"error", "x"}}), kSignInSentence},
      {Reply::json_body(402, json{{"error", "x"}}), kOutOfMinutes},
      {Reply::json_body(429, json{{"error", "x"}}), kAiTooManyRequests},
      {Reply::json_body(503, json{{"error", "x"}}), "Dịch vụ xử lý tạm thời không khả dụng (HTTP 503)"},
      {Reply::json_body(200, json{{"content", " \n "}}), kNoContent},
      {Reply::json_body(200, json{{"content", 5}}), kNoContent},
      {Reply::text(200, "text/plain", "hello"), kNoContent},
  };
  for (const auto& c : cases) {
    backend_.queue_reply(kAi, c.reply);
    EXPECT_EQ(run_task(ai_complete("s", "u", 100, true, "summary")).error(), c.error) << c.reply.status;
    backend_.queue_reply(kAi, c.reply);
    auto streamed = run_task(ai_complete_stream("s", "u", 100, "writer", {}));
    // The streaming call shares the failure sentences, but a 200 that is not an event stream ends
    // in kNoStreaming before its content is looked at.
    if (c.reply.status != 200) EXPECT_EQ(streamed.error(), c.error) << c.reply.status;
    else EXPECT_EQ(streamed.error(), kNoStreaming);
  }
  EXPECT_TRUE(stored_text());  // a 401 from the AI function does not sign out
}

TEST_F(AccountTest, AuthPostErrorMapping) {
  // 429 gives kAuthTooFast on any path, and any other failure of "verify" gives kWrongCode. Other
  // "otp" failures build "server refused (HTTP status reason)", then append a string "msg" or else
  // "error_description". "message" is used in neither case, and a non-string "msg" adds nothing.
  struct Case {
    std::string path;
    Reply reply;
    std::string error;
  } cases[] = {
      {"otp", Reply::json_body(429, json{{"msg", "slow down"}}), kAuthTooFast},
      {"verify", Reply::json_body(429, json::object()), kAuthTooFast},
      {"verify", Reply::json_body(400, json{{"msg", "Token has expired"}}), kWrongCode},
      {"verify", Reply::json_body(500, json::object()), kWrongCode},
      {"otp", Reply::json_body(400, json{{"msg", "Bad email"}, {"message", "ignored"}}),
       "Máy chủ từ chối yêu cầu (HTTP 400 Bad Request) Bad email"},
      {"otp", Reply::json_body(422, json{{"error_description", "too short"}}),
       "Máy chủ từ chối yêu cầu (HTTP 422 Unprocessable Entity) too short"},
      {"otp", Reply::json_body(500, json{{"msg", 5}, {"message", "not used"}}),
       "Máy chủ từ chối yêu cầu (HTTP 500 Internal Server Error)"},
      {"otp", Reply::text(502, "text/html", "<html>"), "Máy chủ từ chối yêu cầu (HTTP 502 Bad Gateway)"},
  };
  for (const auto& c : cases) {
    backend_.queue_reply("/auth/v1/" + c.path, c.reply);
    EXPECT_EQ(run_task(auth_post(c.path, json{{"email", "an@example.vn"}})).error(), c.error) << c.path;
  }
  // A successful auth post returns the body. Auth posts send the anon key but no authorization
  // header, and pass the given JSON through unchanged.
  backend_.queue_reply("/auth/v1/otp", Reply::json_body(200, json::object()));
  EXPECT_EQ(*run_task(auth_post("otp", json{{"email", "an@example.vn"}})), json::object());
  auto seen = backend_.exchanges("/auth/v1/otp").back();
  EXPECT_EQ(seen.header("apikey"), Backend::kAnonKey);
  EXPECT_EQ(seen.header("authorization"), "");
  EXPECT_EQ(seen.json_body(), (json{{"email", "an@example.vn"}}));
}

TEST_F(AccountTest, NoAnswerAtAllIsATransportFailure) {
  sign_in();
  // A port that was just free: nothing listens there.
  std::string closed;
  {
    Backend gone;
    closed = gone.base_url();
  }
  ::setenv(kBaseUrlVariable, closed.c_str(), 1);
  // A refused connection maps to kOffline for function calls, while AI and auth calls name the
  // transport error in parentheses, for example "(Connection refused)".
  EXPECT_EQ(run_task(credit_call(json{{"action", "balance"}})).error(), kOffline);
  auto ai = run_task(ai_complete("s", "u", 10, false, "title"));
  EXPECT_TRUE(ai.error().starts_with("Không kết nối được máy chủ Quorvane (")) << ai.error();
  auto auth = run_task(auth_post("otp", json::object()));
  EXPECT_TRUE(auth.error().starts_with("Không kết nối được máy chủ Quorvane (")) << auth.error();
  EXPECT_EQ(auth.error(), "Không kết nối được máy chủ Quorvane (Connection refused)");
}

TEST_F(AccountTest, StalledExchangesEndAtTheLimit) {
  sign_in();
  // Shortening both limits makes stalled replies end in well under kDeadline. Function calls then
  // report kOffline, and auth posts report the transport sentence with "timed out" in it.
  Timing quick;
  quick.exchange_limit = 300ms;
  quick.ai_exchange_limit = 400ms;
  set_timing(quick);
  Reply stalled = Reply::json_body(200, json::object());
  stalled.stall = 2 * test::kDeadline;  // far past every limit, so only the limits can end them

  auto started = std::chrono::steady_clock::now();
  backend_.queue_reply(kFunction, stalled);
  EXPECT_EQ(run_task(credit_call(json{{"action", "balance"}})).error(), kOffline);

  backend_.queue_reply("/auth/v1/otp", stalled);
  auto auth = run_task(auth_post("otp", json::object()));
  EXPECT_TRUE(auth.error().starts_with("Không kết nối được máy chủ Quorvane (")) << auth.error();
  EXPECT_NE(auth.error().find("timed out"), std::string::npos) << auth.error();

  backend_.queue_reply(kAi, stalled);
  auto ai = run_task(ai_complete("s", "u", 10, false, "title"));
  EXPECT_TRUE(ai.error().starts_with("Không kết nối được máy chủ Quorvane (")) << ai.error();

  // A streamed answer that keeps the connection open past the limit is cut there.
  Reply hanging = Reply::event_stream({standins::sse_events({json{{"content", "Một phần"}}}, false)});
  // The connection stays open after the first event, so the limit cuts the stream. Text already
  // received is returned with finish_reason "length" instead of an error.
  hanging.hang = true;
  backend_.queue_reply(kAi, hanging);
  auto partial = run_task(ai_complete_stream("s", "u", 10, "writer", {}));
  ASSERT_TRUE(partial.ok()) << partial.error();
  EXPECT_EQ(partial->content, "Một phần");
  EXPECT_EQ(partial->finish_reason, "length");

  // All four exchanges together must finish under kDeadline, which is half the stall, so only the
  // limits could have ended them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, test::kDeadline);
}

// ---- session store ---------------------------------------------------------------------------

TEST_F(AccountTest, SessionIsStoredInTheKeychainInFieldOrder) {
  // The stored JSON keeps the struct's field order rather than sorting keys, and load_session
  // gives back an equal Session.
  Session session{"acc", "ref", 1234, "an@example.vn"};
  ASSERT_TRUE(save_session(session).ok());
  EXPECT_EQ(stored_text(), R"({"access_token":"acc","refresh_token":"ref","expires_at":1234,"email":"an@example.vn"})");
  EXPECT_EQ(load_session(), session);
  EXPECT_TRUE(signed_in());
  clear_session();
  EXPECT_FALSE(stored_text());
  EXPECT_FALSE(load_session());
  EXPECT_FALSE(signed_in());
  clear_session();  // clearing twice is harmless
}

TEST_F(AccountTest, StoredTextIsReadStrictly) {
  // All four members are required with exact types, expires_at must be a non-negative integer (so
  // -5 and 5.5 fail), and extra members are allowed. signed_in() follows whether the text loads.
  struct Case {
    std::string text;
    bool loads;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":5,"email":"e"})", true},
      {R"({"email":"e","expires_at":5,"refresh_token":"r","access_token":"a","plan":"pro"})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":-5,"email":"e"})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":5.5,"email":"e"})", false},
      {R"({"access_token":"a","refresh_token":7,"expires_at":5,"email":"e"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    store_raw(c.text);
    EXPECT_EQ(load_session().has_value(), c.loads) << c.text;
    EXPECT_EQ(signed_in(), c.loads) << c.text;
  }
  // An extra member is lost at the next save.
  store_raw(cases[1].text);
  auto loaded = load_session();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_TRUE(save_session(*loaded).ok());
  EXPECT_EQ(stored_text(), R"({"access_token":"a","refresh_token":"r","expires_at":5,"email":"e"})");
}

TEST_F(AccountTest, SessionFromAnAuthenticationAnswer) {
  // expires_at in the answer wins. Otherwise expiry is kNow plus a positive expires_in (7200 gives
  // kNow + 7200), and a missing or negative expires_in falls back to 3600 seconds. A string
  // user.email replaces the passed-in email. A missing refresh_token, a non-string token or a null
  // answer gives kNoSessionInAnswer.
  struct Case {
    json answer;
    std::optional<Session> expected;
  } cases[] = {
      {json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 7200}}, Session{"a", "r", kNow + 7200, "old@x"}},
      {json{{"access_token", "a"}, {"refresh_token", "r"}}, Session{"a", "r", kNow + 3600, "old@x"}},
      {json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", -1}}, Session{"a", "r", kNow + 3600, "old@x"}},
      {json{{"access_token", "a"}, {"refresh_token", "r"}, {"expires_in", 10}, {"expires_at", 99}},
       Session{"a", "r", 99, "old@x"}},
      {json{{"access_token", "a"}, {"refresh_token", "r"}, {"user", {{"email", "new@x"}}}},
       Session{"a", "r", kNow + 3600, "new@x"}},
      {json{{"access_token", "a"}, {"refresh_token", "r"}, {"user", {{"email", 3}}}}, Session{"a", "r", kNow + 3600, "old@x"}},
      {json{{"access_token", "a"}}, std::nullopt},
      {json{{"access_token", 1}, {"refresh_token", "r"}}, std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto session = session_from(c.answer, "old@x");
    if (c.expected) {
      ASSERT_TRUE(session.ok()) << c.answer;
      EXPECT_EQ(*session, *c.expected) << c.answer;
    } else {
      EXPECT_EQ(session.error(), kNoSessionInAnswer) << c.answer;
    }
  }
}

// ---- access tokens ---------------------------------------------------------------------------

TEST_F(AccountTest, TokenIsRefreshedOnlyWithinSixtySecondsOfExpiry) {
  // With 61 seconds left the stored token is returned and no refresh is sent; with 60 left a
  // refresh happens. So the cut-off is at most 60 seconds remaining.
  auto fresh_enough = sign_in(kNow + 61);
  EXPECT_EQ(*run_task(access_token()), fresh_enough.access_token);
  EXPECT_EQ(backend_.count(kToken), 0u);

  auto due = sign_in(kNow + 60, "due@example.vn");
  backend_.set_refresh_answer(7200, false, false);
  auto token = run_task(access_token());
  ASSERT_TRUE(token.ok()) << token.error();
  EXPECT_NE(*token, due.access_token);
  ASSERT_EQ(backend_.count(kToken), 1u);
  // A refresh sends only the refresh token, in the body, with grant_type in the query and no
  // authorization header.
  auto refresh = backend_.exchanges(kToken)[0];
  EXPECT_EQ(refresh.target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(refresh.json_body(), (json{{"refresh_token", due.refresh_token}}));
  EXPECT_EQ(refresh.header("authorization"), "");

  // The refreshed session is written back to the keychain, with expiry kNow + 7200 taken from
  // expires_in.
  auto stored = session_from_text(*stored_text());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->access_token, *token);
  EXPECT_EQ(stored->expires_at, kNow + 7200);
  EXPECT_EQ(stored->email, "due@example.vn");  // the answer named none: the old one stays
  // The new token works with the functions.
  EXPECT_TRUE(run_task(credit_call(json{{"action", "balance"}})).ok());
}

TEST_F(AccountTest, ExpiredTokenIsRefreshedBeforeAFunctionCall) {
  // The token is already 10 seconds past expiry, so the function call must refresh first. It still
  // succeeds, with exactly one refresh sent.
  sign_in(kNow - 10);
  backend_.expire_access_tokens();
  auto balance = run_task(credit_call(json{{"action", "balance"}}));
  ASSERT_TRUE(balance.ok()) << balance.error();
  EXPECT_EQ((*balance)["balance_seconds"], 3600);
  EXPECT_EQ(backend_.count(kToken), 1u);
}

TEST_F(AccountTest, TenConcurrentCallersShareOneRefresh) {
  // With zero seconds left, every caller needs a refresh. The 100 ms delay keeps the first refresh
  // in flight while the other nine arrive, and they all wait for it and receive the same token.
  sign_in(kNow);
  backend_.set_refresh_delay(100ms);
  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 10; ++i) callers.push_back(start_task(access_token()));
  std::set<std::string> tokens;
  for (auto& caller : callers) {
    auto token = caller.get();
    ASSERT_TRUE(token.ok()) << token.error();
    tokens.insert(*token);
  }
  EXPECT_EQ(backend_.count(kToken), 1u);
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(*tokens.begin(), load_session()->access_token);
}

TEST_F(AccountTest, RefusedRefreshSignsOutForEveryQueuedCaller) {
  // 400, 401 and 500 from the refresh endpoint all count as refusals. The session is erased, every
  // waiting caller, including a function call, gets kSignedOut, and the function request is never
  // sent.
  for (unsigned status : {400u, 401u, 500u}) {
    sign_in(kNow);
    backend_.queue_reply(kToken, Reply::json_body(status, json{{"error_description", "Invalid Refresh Token"}}));
    backend_.set_refresh_delay(50ms);
    auto first = start_task(access_token());
    auto second = start_task(function_call("speech-session", json{{"action", "balance"}}));
    EXPECT_EQ(first.get().error(), kSignedOut) << status;
    EXPECT_EQ(second.get().error(), kSignedOut) << status;
    EXPECT_FALSE(stored_text()) << status;
    EXPECT_FALSE(load_session()) << status;
    EXPECT_EQ(backend_.count(kFunction), 0u);
  }
  // One refresh per status: callers that were waiting do not start another once the session is
  // gone.
  EXPECT_EQ(backend_.count(kToken), 3u);  // nobody refreshes once the session is gone
}

TEST_F(AccountTest, OtherRefreshFailuresKeepTheSessionAndEachCallerTriesAgain) {
  // A 429 and a 200 without tokens are not refusals, so the session stays. Each waiting caller
  // then tries its own refresh, which makes three refreshes: the two queued replies are used up
  // and the third succeeds. Arrival order is not fixed, so the outcomes are compared as a
  // multiset.
  auto session = sign_in(kNow);
  backend_.queue_reply(kToken, Reply::json_body(429, json::object()));
  backend_.queue_reply(kToken, Reply::json_body(200, json{{"token_type", "bearer"}}));
  std::vector<std::future<Result<std::string>>> callers;
  for (int i = 0; i < 3; ++i) callers.push_back(start_task(access_token()));
  std::multiset<std::string> outcomes;
  for (auto& caller : callers) {
    auto token = caller.get();
    outcomes.insert(token.ok() ? "token" : token.error());
  }
  EXPECT_EQ(outcomes, (std::multiset<std::string>{kAuthTooFast, kNoSessionInAnswer, "token"}));
  EXPECT_EQ(backend_.count(kToken), 3u);
  EXPECT_EQ(load_session()->email, session.email);
}

TEST_F(AccountTest, AiCompletionSignedOutSentence) {
  // Signed out, both AI calls give the sign-in sentence and send nothing.
  EXPECT_EQ(run_task(ai_complete("s", "u", 10, false, "title")).error(), kSignInSentence);
  EXPECT_EQ(run_task(ai_complete_stream("s", "u", 10, "writer", {})).error(), kSignInSentence);
  EXPECT_EQ(backend_.count(kAi), 0u);
}

// ---- grants ----------------------------------------------------------------------------------

TEST_F(AccountTest, GrantAndReleaseRoundTrip) {
  sign_in();
  // The speech feature set beforehand is sent in the grant body, and a release sends the grant_id
  // the grant returned, which the backend records.
  set_speech_feature("meeting_note");
  auto grant = run_task(soniox_grant("microphone"));
  ASSERT_TRUE(grant.ok()) << grant.error();
  auto sent = backend_.exchanges(kFunction).back().json_body();
  EXPECT_EQ(sent, (json{{"action", "grant"}, {"source", "microphone"}, {"feature", "meeting_note"}}));
  ASSERT_TRUE((*grant)["api_key"].is_string());
  std::string grant_id = (*grant)["grant_id"];
  run_task(soniox_release(grant_id));
  EXPECT_EQ(backend_.released_grants(), std::vector<std::string>{grant_id});
  EXPECT_EQ(backend_.exchanges(kFunction).back().json_body(), (json{{"action", "release"}, {"grant_id", grant_id}}));
}

TEST_F(AccountTest, WatchGrantChecksTheAnswer) {
  sign_in();
  // A watch grant asks for source "system" and feature "watch_video", and an accepted answer
  // releases nothing.
  auto grant = run_task(watch_grant());
  ASSERT_TRUE(grant.ok()) << grant.error();
  EXPECT_FALSE(grant->api_key.empty());
  EXPECT_EQ(backend_.exchanges(kFunction).back().json_body(),
            (json{{"action", "grant"}, {"source", "system"}, {"feature", "watch_video"}}));
  EXPECT_TRUE(backend_.released_grants().empty());

  // When the answer's source is "system", the grant is refused with kWatchVideoUnsupported and
  // released again. An answer with an api_key and source "watch" but no grant_id ends in
  // kSpeechUnavailable, and no further release is recorded.
  backend_.set_watch_source("system");
  auto wrong = run_task(watch_grant());
  EXPECT_EQ(wrong.error(), kWatchVideoUnsupported);
  ASSERT_EQ(backend_.released_grants().size(), 1u);

  backend_.queue_reply(kFunction, Reply::json_body(200, json{{"api_key", "k"}, {"source", "watch"}}));
  EXPECT_EQ(run_task(watch_grant()).error(), kSpeechUnavailable);
  EXPECT_EQ(backend_.released_grants().size(), 1u);
}

TEST_F(AccountTest, GrantWhileSignedOutSendsNothing) {
  // Signed out, grants fail with kSignedOut before any request reaches the backend.
  EXPECT_EQ(run_task(soniox_grant("microphone")).error(), kSignedOut);
  EXPECT_EQ(run_task(watch_grant()).error(), kSignedOut);
  EXPECT_EQ(backend_.count(kFunction), 0u);
}

TEST_F(AccountTest, ReleaseWithoutNetworkIsSilent) {
  sign_in();
  std::string closed;
  {
    Backend gone;
    closed = gone.base_url();
  }
  ::setenv(kBaseUrlVariable, closed.c_str(), 1);
  // Release failures are swallowed: the test passes simply by this call returning.
  run_task(soniox_release("grant-1"));  // returns, reports nothing
  SUCCEED();
}

TEST(SpeechFeature, OnlyTheExactMeetingNoteSticks) {
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"meeting_note", "meeting_note"}, {"Meeting_Note", "live_translate"}, {" meeting_note", "live_translate"},
      {"", "live_translate"},           {"live_translate", "live_translate"}, {"other", "live_translate"},
  };
  // Resetting to "meeting_note" before each case shows that any other value replaces it with
  // "live_translate". The match is case-sensitive and untrimmed.
  for (const auto& c : cases) {
    set_speech_feature("meeting_note");
    set_speech_feature(c.given);
    EXPECT_EQ(speech_feature(), c.stored) << c.given;
  }
}

// ---- AI completion ---------------------------------------------------------------------------

TEST_F(AccountTest, PlainCompletionRequestAndAnswer) {
  sign_in();
  // Content is trimmed of surrounding whitespace, and a non-string finish_reason is dropped.
  backend_.set_ai_answer(json{{"content", "  \n Tiêu đề \n"}, {"finish_reason", 5}});
  auto completion = run_task(ai_complete_with_metadata("", "bản ghi", 64, true, "title"));
  ASSERT_TRUE(completion.ok()) << completion.error();
  EXPECT_EQ(completion->content, "Tiêu đề");
  EXPECT_FALSE(completion->finish_reason);
  // The system text is joined to kAiRule with a newline, even when empty ("" becomes "\n" +
  // kAiRule), and the rule's exact 201-byte length is pinned.
  auto sent = backend_.exchanges(kAi).back().json_body();
  EXPECT_EQ(sent, (json{{"system", std::string("\n") + kAiRule},
                        {"user", "bản ghi"},
                        {"max_tokens", 64},
                        {"json", true},
                        {"feature", "title"}}));
  EXPECT_EQ(std::string(kAiRule).size(), 201u);

  backend_.set_ai_answer(json{{"content", "Xong"}, {"finish_reason", "length"}});
  EXPECT_EQ(run_task(ai_complete_with_metadata("sys", "u", 1, false, "summary"))->finish_reason, "length");
  EXPECT_EQ(*run_task(ai_complete("sys", "u", 1, false, "summary")), "Xong");
}

TEST_F(AccountTest, StreamedCompletionRequestProgressAndAnswer) {
  sign_in();
  // The progress callback receives the accumulated text after each piece, not the individual
  // pieces.
  backend_.set_ai_stream({"Xin ", "chào"}, "stop");
  std::vector<std::string> seen;
  auto completion = run_task(ai_complete_stream_with_images("sys", "hỏi", {"data:image/png;base64,AAAA"}, 900,
                                                       "note_chat", [&](const std::string& text) { seen.push_back(text); }));
  ASSERT_TRUE(completion.ok()) << completion.error();
  EXPECT_EQ(completion->content, "Xin chào");
  EXPECT_EQ(completion->finish_reason, "stop");
  EXPECT_EQ(seen, (std::vector<std::string>{"Xin ", "Xin chào"}));
  auto sent = backend_.exchanges(kAi).back().json_body();
  EXPECT_EQ(sent, (json{{"system", std::string("sys\n") + kAiRule},
                        {"user", "hỏi"},
                        {"max_tokens", 900},
                        {"json", false},
                        {"feature", "note_chat"},
                        {"images", {"data:image/png;base64,AAAA"}},
                        {"stream", true}}));

  // A stream with no finish_reason leaves it empty, and images are sent as an empty array when
  // none are given.
  backend_.set_ai_stream({"a", "b"});
  auto writer = run_task(ai_complete_stream("", "u", 2000, "writer", {}));
  EXPECT_EQ(writer->content, "ab");
  EXPECT_FALSE(writer->finish_reason);
  EXPECT_EQ(backend_.exchanges(kAi).back().json_body()["images"], json::array());
}

TEST_F(AccountTest, StreamedAnswerSplitAtEveryByteArrivesWhole) {
  sign_in();
  std::string body = standins::sse_events(
      {json{{"content", "Cuộc họp "}}, json{{"content", "đã chốt 🎯"}, {"finish_reason", "stop"}}});
  // One byte per piece splits the multi-byte Vietnamese letters and the emoji, so the content only
  // comes out right if bytes are buffered across reads until events are complete.
  backend_.queue_reply(kAi, Reply::event_stream(standins::split_every(body, 1)));
  auto completion = run_task(ai_complete_stream("s", "u", 10, "writer", {}));
  ASSERT_TRUE(completion.ok()) << completion.error();
  EXPECT_EQ(completion->content, "Cuộc họp đã chốt 🎯");
  EXPECT_EQ(completion->finish_reason, "stop");
}

TEST_F(AccountTest, StreamedAnswerContentTypes) {
  sign_in();
  struct Case {
    std::string type;
    bool read;
  } cases[] = {
      {"text/event-stream", true},       {"text/event-stream; charset=utf-8", true},
      {"TEXT/EVENT-STREAM", false},      {"application/json", false},
      {"text/event-stream\x01", false},  {"", false},
  };
  for (const auto& c : cases) {
    Reply reply = Reply::event_stream({standins::sse_events({json{{"content", "x"}}})});
    reply.content_type = c.type;
    backend_.queue_reply(kAi, reply);
    auto completion = run_task(ai_complete_stream("s", "u", 10, "writer", {}));
    if (c.read) EXPECT_EQ(completion->content, "x") << c.type;
    else EXPECT_EQ(completion.error(), kNoStreaming) << c.type;
  }
}

TEST_F(AccountTest, BrokenStreamsTable) {
  sign_in();
  // Built with false, this event carries no end mark, which the "ended without the end mark" case
  // relies on.
  const std::string one = standins::sse_events({json{{"content", "Một"}, {"finish_reason", "stop"}}}, false);
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> error;                 // when no text arrived
    std::optional<AiCompletion> completion = std::nullopt;  // otherwise
  };
  // r.cut makes the backend drop the connection after sending the pieces.
  auto cut = [](std::vector<std::string> pieces) {
    Reply r = Reply::event_stream(std::move(pieces));
    r.cut = true;
    return r;
  };
  // Rule the cases show: once any text has arrived, a cut, missing end mark or error event returns
  // that text with finish_reason "length". Before any text, cuts and error events give kStreamLost
  // and malformed JSON gives kStreamInvalid. Blank text gives kNoContent, and anything after the
  // end mark is ignored.
  std::vector<Case> cases = {
      {"dropped after the first piece", cut({one, "data: {\"conte"}), std::nullopt, AiCompletion{"Một", "length"}},
      {"dropped before any text", cut({"data: {\"conte"}), ai_stream::kStreamLost},
      {"ended without the end mark", Reply::event_stream({one}), std::nullopt, AiCompletion{"Một", "length"}},
      {"error event after text", Reply::event_stream({one, "data: {\"error\":\"boom\"}\n\n"}), std::nullopt,
       AiCompletion{"Một", "length"}},
      {"error event first", Reply::event_stream({"data: {\"error\":\"boom\"}\n\n"}), ai_stream::kStreamLost},
      {"bad event first", Reply::event_stream({"data: {oops\n\n"}), ai_stream::kStreamInvalid},
      {"blank text then end", Reply::event_stream({standins::sse_events({json{{"content", "  "}}})}), kNoContent},
      {"events after the end mark are ignored",
       Reply::event_stream({standins::sse_events({json{{"content", "A"}}}) + "data: {\"content\":\"B\"}\n\n"}),
       std::nullopt, AiCompletion{"A", std::nullopt}},
  };
  for (const auto& c : cases) {
    backend_.queue_reply(kAi, c.reply);
    auto completion = run_task(ai_complete_stream("s", "u", 10, "writer", {}));
    if (c.error) {
      ASSERT_FALSE(completion.ok()) << c.name;
      EXPECT_EQ(completion.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(completion.ok()) << c.name << ": " << completion.error();
      EXPECT_EQ(completion->content, c.completion->content) << c.name;
      EXPECT_EQ(completion->finish_reason, c.completion->finish_reason) << c.name;
    }
  }
}

// ---- keep-warm -------------------------------------------------------------------------------

TEST_F(AccountTest, KeepWarmPingsAtMostOncePerMinute) {
  // Starting far ahead keeps the once-a-minute throttle from earlier keep_warm calls in this
  // process from swallowing the first ping. Then 59 seconds later no ping is sent, and at 60
  // seconds the second one is.
  std::atomic<std::uint64_t> now{kNow + 1'000'000};  // past any earlier ping in this process
  set_clock([&] { return now.load(); });
  keep_warm();
  ASSERT_TRUE(backend_.wait_for_count("/auth/v1/health", 1, test::kDeadline));
  now += 59;
  keep_warm();
  now += 1;
  keep_warm();
  ASSERT_TRUE(backend_.wait_for_count("/auth/v1/health", 2, test::kDeadline));
  sign_in();
  ASSERT_TRUE(run_task(credit_call(json{{"action", "balance"}})).ok());  // a later exchange; earlier pings are in
  // Exactly two pings, each a GET with the anon key and no authorization header.
  auto pings = backend_.exchanges("/auth/v1/health");
  EXPECT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].method, "GET");
  EXPECT_EQ(pings[0].header("apikey"), Backend::kAnonKey);
  EXPECT_EQ(pings[0].header("authorization"), "");
  // The clock lambda captures the local `now` by reference, so it is replaced before this test
  // returns and the module is never left calling a closure over a dead variable.
  set_clock([] { return kNow; });
}

// ---- secrets stay out of logs and files ------------------------------------------------------

TEST_F(AccountTest, NoTokenInAnyLogLineOrFile) {
  ::testing::internal::CaptureStderr();
  // The run covers a sign-in, a refresh, a function call, a stream, a 500 failure and a refused
  // refresh whose error text quotes the refresh token. stderr and every regular file under home_
  // are then searched for all four tokens.
  auto first = sign_in(kNow);
  auto token = run_task(access_token());  // a refresh
  ASSERT_TRUE(token.ok());
  auto second = *load_session();
  (void)run_task(credit_call(json{{"action", "balance"}}));
  (void)run_task(ai_complete_stream("s", "u", 10, "writer", {}));
  backend_.queue_reply(kFunction, Reply::json_body(500, json::object()));
  (void)run_task(credit_call(json{{"action", "balance"}}));
  // A refused refresh, which logs its sign-out.
  ASSERT_TRUE(save_session(Session{second.access_token, second.refresh_token, kNow, second.email}).ok());
  backend_.queue_reply(kToken, Reply::json_body(400, json{{"msg", "revoked " + second.refresh_token}}));
  EXPECT_EQ(run_task(access_token()).error(), kSignedOut);
  std::string logged = ::testing::internal::GetCapturedStderr();

  // A non-empty log shows the capture worked, so finding no secrets is meaningful.
  EXPECT_NE(logged.find("[quorvane] "), std::string::npos);  // the run did log
  for (const auto& secret : {first.access_token, first.refresh_token, second.access_token, second.refresh_token}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    for (const auto& file : fs::recursive_directory_iterator(home_)) {
      if (!file.is_regular_file()) continue;
      std::ifstream in(file.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content.find(secret), std::string::npos) << file.path();
    }
  }
}

// Without a reachable keychain nothing loads, nothing is saved anywhere, and clearing is quiet.
TEST(KeychainUnreachable, LoadsNothingAndRefusesToSave) {
  // The "threadsafe" style re-runs the test binary for the child instead of forking a process that
  // may already have threads. The child points the D-Bus session bus at a socket that does not
  // exist, so the keychain cannot be reached, and reports its combined checks through its exit
  // code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-bus", 1);
        bool ok = !entry().ok() && entry().error() == kKeychainUnreachable && !load_session() &&
                  save_session(Session{"a", "r", 1, "e"}).error() == kKeychainUnreachable && !signed_in();
        clear_session();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::account
