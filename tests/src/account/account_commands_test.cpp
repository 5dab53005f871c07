#include "src/account/account_commands.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "shell/runtime.hpp"
#include "src/capture/capture.hpp"
#include "src/capture/native_state.hpp"
#include "src/speech/speech_key.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/worker_fixture.hpp"

namespace quorvane::account {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using standins::Backend;
using standins::Reply;
using testing_support::Emitted;
using testing_support::Recorder;
using testing_support::Sandbox;

// Spawns the task on the runtime's io context and blocks the calling thread on a promise. An
// exception escaping the coroutine is rethrown here by future.get.
template <class T>
T run(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime::io(), [task = std::move(task), promise]() mutable -> Task<void> {
    promise->set_value(co_await std::move(task));
  }, [promise](std::exception_ptr error) {
    if (error) promise->set_exception(error);
  });
  return future.get();
}

// A managed worker: asks for a key at once and reports, without the key, what it was answered.
constexpr const char* kKeyAskingWorker = R"(#!/usr/bin/env python3
import json, os, socket
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(1)
print(json.dumps({"type": "ready", "port": server.getsockname()[1]}), flush=True)
conn, _ = server.accept(); f = conn.makefile("rwb", buffering=0)
f.readline()
def send(v): f.write((json.dumps(v) + "\n").encode())
send({"type": "connected", "tts_available": False, "voice_id_available": False})
send({"type": "soniox_key_request", "request_id": "r1", "source": "microphone"})
for raw in f:
    answer = json.loads(raw)
    send({"type": "key_answer", "request_id": answer.get("request_id"), "has_key": bool(answer.get("api_key")),
          "error": answer.get("error")})
)";

// A browser that follows the address, redirects included, and records it.
constexpr const char* kScriptedBrowser = R"(#!/usr/bin/env python3
import os, sys, urllib.request
with open(os.environ["BROWSER_RECORD"], "a") as f: f.write(sys.argv[1] + "\n")
if os.environ.get("BROWSER_FOLLOWS") == "1":
    urllib.request.urlopen(sys.argv[1]).read()
)";

class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep stored sessions of parallel or earlier runs apart.
    // TearDown switches back to the default account.
    set_keychain_account(std::string("quorvane-commands-test-") + info->name() + "-" + std::to_string(::getpid()));
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    backend_.use_in_environment();
    clear_session();
    if (auto missing = test::missing_program("python3", "python3")) FAIL() << *missing;  // the scripted browser
    fs::path bin = sandbox_.root() / "bin";
    fs::create_directories(bin);
    // The fake xdg-open is written into the sandbox and prepended to PATH, so any address the
    // commands open is appended to browser.txt. With BROWSER_FOLLOWS set to 1 it also fetches the
    // address, following redirects to the local callback.
    std::ofstream(bin / "xdg-open") << kScriptedBrowser;
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("BROWSER_RECORD", browser_record().c_str(), 1);
    ::setenv("BROWSER_FOLLOWS", "1", 1);
    sandbox_.install_script(kKeyAskingWorker);
  }
  void TearDown() override {
    (void)worker::stop_worker(state_);
    clear_session();
    set_keychain_account(kKeychainAccount);
  }
  fs::path browser_record() const { return sandbox_.root() / "browser.txt"; }
  std::vector<std::string> opened() const {
    std::ifstream in(browser_record());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Polls the record every 25 ms until at least n addresses were opened or the deadline passes.
  bool wait_opened(std::size_t n) const {
    return test::eventually([&] { return opened().size() >= n; }, test::kDeadline, 25ms);
  }
  // Every browser this process started has ended: what they record is all there is.
  bool browsers_done() const {
    return test::eventually([&] { return test::live_children((sandbox_.root() / "bin/xdg-open").string()) == 0; });
  }
  worker::Host host() const { return testing_support::host_for(recorder_); }
  std::optional<json> key_answer() const { return recorder_->message("key_answer"); }

  Sandbox sandbox_;
  Backend backend_;
  NativeState state_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

// ---- text rules ----------------------------------------------------------------------------------

TEST(SignInText, EmailTable) {
  struct Case {
    std::string typed;
    std::optional<std::string> normalized;
  };
  // Trimming covers Unicode spaces such as the ideographic and no-break spaces, and lowercasing
  // covers non-ASCII letters. An address without a local part, without a dot in the domain, with
  // inner whitespace or without @ is refused with kBadEmail.
  std::vector<Case> cases = {
      {"  An.Nguyen@Example.VN \n", "an.nguyen@example.vn"},
      {"\u3000ĐỨC@vi.vn\u00a0", "đức@vi.vn"},
      {"a@b.c", "a@b.c"},
      {"@example.vn", std::nullopt},
      {"an@example", std::nullopt},
      {"an @example.vn", std::nullopt},
      {"an@exa\tmple.vn", std::nullopt},
      {"an.example.vn", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalized_email(c.typed);
    if (c.normalized) {
      ASSERT_TRUE(got.ok()) << c.typed;
      EXPECT_EQ(*got, *c.normalized);
    } else {
      ASSERT_FALSE(got.ok()) << c.typed;
      EXPECT_EQ(got.error(), kBadEmail);
    }
  }
}

// cleaned_code removes every kind of whitespace, including no-break and ideographic spaces.
// link_token takes the token parameter wherever it sits in the query. If its first value is empty,
// a later non-empty token is not used.
TEST(SignInText, CodesAndLinks) {
  EXPECT_EQ(cleaned_code(" 123 456\n"), "123456");
  EXPECT_EQ(cleaned_code("12\u00a034\u300056"), "123456");
  EXPECT_EQ(cleaned_code(" \t\n"), "");
  EXPECT_EQ(link_token("https://x.vn/auth/v1/verify?token=abc%2B&type=email&redirect_to=y"), "abc%2B");
  EXPECT_EQ(link_token("https://x.vn/verify?type=email&token=t1"), "t1");
  EXPECT_EQ(link_token("https://x.vn/verify?token=&token=t1"), std::nullopt);
  EXPECT_EQ(link_token("123456"), std::nullopt);
}

TEST(SignInText, CallbackQueryTable) {
  struct Case {
    std::string query;
    bool code;
    std::string value;
  };
  // A code wins over an error description. An error description is form-decoded and appended to a
  // fixed sentence. An empty, valueless or empty-first code gives kGoogleFailed, and a code is
  // returned without percent-decoding.
  std::vector<Case> cases = {
      {"code=abc&error_description=no", true, "abc"},
      {"error_description=Quy%E1%BB%81n+b%E1%BB%8B+t%E1%BB%AB+ch%E1%BB%91i", false,
       "Đăng nhập Google không thành công: Quyền bị từ chối"},
      {"", false, kGoogleFailed},
      {"code=&code=later", false, kGoogleFailed},
      {"code", false, kGoogleFailed},
      {"code=a%zzb", true, "a%zzb"},
  };
  for (const auto& c : cases) {
    auto got = callback_code(c.query);
    ASSERT_EQ(got.ok(), c.code) << c.query;
    EXPECT_EQ(c.code ? *got : got.error(), c.value) << c.query;
  }
}

TEST(SignInText, PkcePair) {
  auto pair = pkce_pair();
  ASSERT_TRUE(pair.ok());
  // 43 characters is 32 random bytes in unpadded base64url, for both the verifier and its
  // challenge.
  EXPECT_EQ(pair->first.size(), 43u);
  EXPECT_EQ(pair->second.size(), 43u);
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// ---- sign-in by code ---------------------------------------------------------------------------------

TEST_F(AccountCommandsTest, CodeSignInRestartsTheWorkerUnderTheNewSession) {
  ::testing::internal::CaptureStderr();
  // The first worker starts with no session and is answered signed_out.
  ASSERT_TRUE(worker::start_worker(state_, host()).ok());
  auto before = key_answer();
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["error"], "signed_out");

  ASSERT_TRUE(run(send_code("  An@Example.VN ")).ok());
  auto code = backend_.sent_code("an@example.vn");
  ASSERT_TRUE(code);
  // The email is given in mixed case and the code is split by a space and a newline. Both must be
  // normalised before verifying.
  std::string typed = code->substr(0, 3) + " \n" + code->substr(3);
  auto generation = state_.worker_generation->load();
  auto done = run(verify_and_restart(state_, host(), "AN@example.vn", typed));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(load_session()->email, "an@example.vn");
  // A higher worker generation shows the worker was restarted, not reused.
  EXPECT_GT(state_.worker_generation->load(), generation);

  // The new worker's key request is granted on the new session.
  ASSERT_TRUE(recorder_->wait_for([](const std::vector<Emitted>& seen) {
    for (const auto& e : seen)
      if (e.payload.is_object() && e.payload.value("type", json()) == "key_answer" && e.payload["has_key"] == true) return true;
    return false;
  }));
  // The grant request must carry the new session's access token and the source the worker asked
  // for.
  auto grants = backend_.exchanges("/functions/v1/speech-session");
  ASSERT_FALSE(grants.empty());
  EXPECT_EQ(grants.back().header("authorization"), "Bearer " + load_session()->access_token);
  EXPECT_EQ(grants.back().json_body()["source"], "microphone");

  // Nothing of the session reached a log line or any file of the run (the worker log included).
  (void)worker::stop_worker(state_);
  std::string logged = ::testing::internal::GetCapturedStderr();
  auto session = *load_session();
  // The access token, refresh token and code must appear neither in the captured stderr nor in any
  // regular file under the sandboxed home. The worker log must still exist, so it was searched
  // too.
  for (const std::string& secret : {session.access_token, session.refresh_token, *code}) {
    EXPECT_EQ(logged.find(secret), std::string::npos);
    for (const auto& file : fs::recursive_directory_iterator(sandbox_.root() / "home")) {
      if (!file.is_regular_file()) continue;
      std::ifstream in(file.path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(content.find(secret), std::string::npos) << file.path();
    }
  }
  EXPECT_TRUE(fs::exists(sandbox_.data() / "logs" / "worker.log"));
}

// Each refusal maps to its own sentence: a wrong code, a blank code, a bad address, and HTTP 429
// from the verify endpoint as kAuthTooFast. A link whose token is empty counts as a wrong code.
TEST_F(AccountCommandsTest, VerifyRefusalsAndLinks) {
  ASSERT_TRUE(run(send_code("an@example.vn")).ok());
  EXPECT_EQ(run(verify("an@example.vn", "000000")).error(), kWrongCode);
  EXPECT_EQ(run(verify("an@example.vn", " \n ")).error(), kNoCode);
  EXPECT_EQ(run(verify("an@@", "123")).error(), kBadEmail);
  backend_.queue_reply("/auth/v1/verify", Reply::json_body(429, json{{"msg", "slow down"}}));
  EXPECT_EQ(run(verify("an@example.vn", "1")).error(), kAuthTooFast);
  EXPECT_EQ(run(verify("an@example.vn", "https://x.vn/verify?token=&type=email")).error(), kWrongCode);
  std::string token = backend_.link_token_for("an@example.vn");
  ASSERT_TRUE(run(verify("an@example.vn", "https://x.vn/auth/v1/verify?token=" + token + "&type=email")).ok());
  auto sent = backend_.exchanges("/auth/v1/verify").back().json_body();
  // A pasted link is sent as token_hash with type email, not as a typed code.
  EXPECT_EQ(sent, (json{{"type", "email"}, {"token_hash", token}}));
  EXPECT_TRUE(load_session().has_value());
}

TEST_F(AccountCommandsTest, SendCodeRefusalSentence) {
  backend_.queue_reply("/auth/v1/otp", Reply::json_body(422, json{{"msg", "Email address is invalid"}}));
  // The refusal sentence joins a fixed prefix, the status with its reason phrase, and the server's
  // msg field.
  EXPECT_EQ(run(send_code("an@example.vn")).error(), "Máy chủ từ chối yêu cầu (HTTP 422 Unprocessable Entity) Email address is invalid");
}

// A frame queue in state_.frames marks a capture as running. Every command that changes the
// account must refuse with capture::kNotIdle before checking its input (an invalid address still
// gives kNotIdle) and before opening the browser.
TEST_F(AccountCommandsTest, AccountChangesWaitForTheCaptureToEnd) {
  {
    auto frames = state_.frames.lock();
    ASSERT_TRUE(frames.ok());
    (*frames)->emplace(std::make_shared<FrameQueue>(1));
  }
  EXPECT_EQ(run(verify_and_restart(state_, host(), "not an address", "1")).error(), capture::kNotIdle);
  EXPECT_EQ(sign_out_and_restart(state_, host()).error(), capture::kNotIdle);
  EXPECT_EQ(run(google_and_restart(state_, host(), {})).error(), capture::kNotIdle);
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(run(send_code("an@example.vn")).ok());  // asking for a code changes nothing
  {
    // The queue is emptied again so TearDown sees an idle capture.
    auto frames = state_.frames.lock();
    (*frames)->reset();
  }
}

// ---- Google -------------------------------------------------------------------------------------------

TEST_F(AccountCommandsTest, GoogleSignInThroughTheBrowser) {
  bool forward = false;
  auto done = run(google_and_restart(state_, host(), [&] { forward = true; }));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(forward);
  EXPECT_EQ(load_session()->email, "google.user@example.vn");
  auto urls = opened();
  ASSERT_EQ(urls.size(), 1u);
  // The redirect_to value must hold no ':' or '/', so it was percent-encoded inside the sign-in
  // address.
  std::string redirect = urls[0].substr(urls[0].find("redirect_to=") + 12);
  redirect = redirect.substr(0, redirect.find('&'));
  EXPECT_EQ(redirect.find_first_of(":/"), std::string::npos) << redirect;
  EXPECT_TRUE(recorder_->message("connected"));
}

// The browser only records here, so neither sign-in completes. A second sign-in cancels the first.
// account_google_cancel then cancels the second, and neither leaves a session.
TEST_F(AccountCommandsTest, GoogleSignInCancelledOrReplaced) {
  ::setenv("BROWSER_FOLLOWS", "0", 1);
  auto first = std::async(std::launch::async, [] { return run(google_sign_in()); });
  ASSERT_TRUE(wait_opened(1));
  auto second = std::async(std::launch::async, [] { return run(google_sign_in()); });
  EXPECT_EQ(first.get().error(), kCancelled);
  ASSERT_TRUE(wait_opened(2));
  account_google_cancel();
  EXPECT_EQ(second.get().error(), kCancelled);
  account_google_cancel();  // nothing waits: nothing happens
  EXPECT_FALSE(load_session().has_value());
}

TEST_F(AccountCommandsTest, GoogleSignInTimesOut) {
  ::setenv("BROWSER_FOLLOWS", "0", 1);
  // The wait is a process-wide setting, so it is shortened for this test and set back to 300 s
  // afterwards.
  set_google_wait(200ms);
  EXPECT_EQ(run(google_sign_in()).error(), kGoogleTimeout);
  set_google_wait(300s);
}

// ---- status, purchases, sign-out ----------------------------------------------------------------------

TEST_F(AccountCommandsTest, StatusTable) {
  // Without a session both members are null. A negative balance is passed through unchanged.
  EXPECT_EQ(run(account_status()).dump(), R"({"configured":true,"email":null,"balanceSeconds":null})");
  auto issued = backend_.issue_session("an@example.vn", 4'000'000'000);
  ASSERT_TRUE(save_session(Session{issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
  backend_.set_balance(-90);
  // The members in the order the record declares them, as the page receives the text.
  EXPECT_EQ(run(account_status()).dump(), R"({"configured":true,"email":"an@example.vn","balanceSeconds":-90})");
  // A fractional balance gives null. A 503 answer keeps the email, and a 401 signs out, deleting
  // the stored session.
  backend_.queue_reply("/functions/v1/speech-session", Reply::json_body(200, json{{"balance_seconds", 1.5}}));
  EXPECT_EQ(run(account_status())["balanceSeconds"], nullptr);
  backend_.queue_reply("/functions/v1/speech-session", Reply::json_body(503, json::object()));
  EXPECT_EQ(run(account_status())["email"], "an@example.vn");
  backend_.queue_reply("/functions/v1/speech-session", Reply::json_body(401, json::object()));
  EXPECT_EQ(run(account_status()).dump(), R"({"configured":true,"email":null,"balanceSeconds":null})");
  EXPECT_FALSE(load_session().has_value());
}

TEST_F(AccountCommandsTest, OffersBuyAndOrders) {
  auto issued = backend_.issue_session("an@example.vn", 4'000'000'000);
  ASSERT_TRUE(save_session(Session{issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
  EXPECT_EQ(run(account_offers())->at(0)["id"], "p10");
  backend_.set_checkout_answer("offers", Reply::json_body(200, json{{"offers", nullptr}}));
  EXPECT_EQ(*run(account_offers()), nullptr);

  // A purchase returns the order code and opens the checkout address in the browser. An unknown
  // package returns the backend's error text.
  auto bought = run(account_buy("p10"));
  ASSERT_TRUE(bought.ok()) << bought.error();
  EXPECT_EQ(*bought, 77);
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(opened()[0], "https://pay.example.vn/order/77");
  EXPECT_EQ(run(account_buy("nope")).error(), "unknown_package");

  struct Case {
    json answer;
    bool opens;
  };
  // These answers are refused: a non-https address, an address with a quote, a missing address,
  // and an order code given as a string. In the last case the address is opened, yet
  // kPaymentUnavailable is still returned.
  std::vector<Case> refusals = {
      {json{{"checkout_url", "http://pay.example.vn/1"}, {"order_code", 1}}, false},
      {json{{"checkout_url", "https://pay.example.vn/\"x"}, {"order_code", 1}}, false},
      {json{{"order_code", 1}}, false},
      {json{{"checkout_url", "https://pay.example.vn/2"}, {"order_code", "2"}}, true},
  };
  std::size_t expected_opened = 1;
  for (const auto& c : refusals) {
    backend_.set_checkout_answer("create", Reply::json_body(200, c.answer));
    EXPECT_EQ(run(account_buy("p10")).error(), kPaymentUnavailable) << c.answer;
    if (c.opens) ASSERT_TRUE(wait_opened(++expected_opened));
  }
  // A refused answer opens nothing: the browsers started before now are all that ever wrote.
  ASSERT_TRUE(browsers_done());
  EXPECT_EQ(opened().size(), expected_opened);

  // A negative order code is sent to the checkout endpoint as it is.
  auto order = run(account_order_status(-5));
  ASSERT_TRUE(order.ok());
  EXPECT_EQ((*order)["status"], "paid");
  EXPECT_EQ(backend_.exchanges("/functions/v1/checkout").back().json_body()["order_code"], -5);
  auto charged = run(watch_charge("s1", "v1", 95));
  ASSERT_TRUE(charged.ok());
  EXPECT_EQ(backend_.exchanges("/functions/v1/speech-session").back().json_body(),
            (json{{"action", "watch"}, {"session_id", "s1"}, {"video_id", "v1"}, {"total_seconds", 95}}));
}

// Sign-out deletes the session and restarts the worker, whose key request is then answered
// signed_out. A second sign-out without a session still succeeds.
TEST_F(AccountCommandsTest, SignOutClearsAndRestarts) {
  auto issued = backend_.issue_session("an@example.vn", 4'000'000'000);
  ASSERT_TRUE(save_session(Session{issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
  ASSERT_TRUE(sign_out_and_restart(state_, host()).ok());
  EXPECT_FALSE(load_session().has_value());
  auto answer = key_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], "signed_out");
  EXPECT_TRUE(sign_out_and_restart(state_, host()).ok());  // with no session too
}

// ---- the speech-key broker ------------------------------------------------------------------------------

class BrokerTest : public AccountCommandsTest {
 protected:
  // A socket pair stands in for the worker connection. The near end goes into the link the broker
  // writes to, and the test reads answers from the far end. A session is saved so grants succeed.
  void SetUp() override {
    AccountCommandsTest::SetUp();
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    {
      auto held = link_->lock();
      (*held)->emplace(pair[0]);
    }
    far_ = pair[1];
    auto issued = backend_.issue_session("an@example.vn", 4'000'000'000);
    ASSERT_TRUE(save_session(Session{issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
  }
  void TearDown() override {
    ::close(far_);
    AccountCommandsTest::TearDown();
  }
  // Generation 1 is passed as the asking worker's generation and compared with generation_.
  // handle_credit_message returns false for message types it does not handle.
  bool offer(const json& message) { return speech_key::handle_credit_message(message, link_, generation_, 1); }
  json answer() {
    worker::LineReader lines(far_);
    auto line = lines.next();
    return line ? json::parse(*line) : json();
  }

  std::shared_ptr<worker::Link> link_ = std::make_shared<worker::Link>();
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(1);
  int far_ = -1;
};

TEST_F(BrokerTest, GrantAnswersCarryTheFourMembers) {
  EXPECT_FALSE(offer(json{{"type", "Soniox_key_request"}}));
  EXPECT_FALSE(offer(json{{"type", "transcript"}}));
  ASSERT_TRUE(offer(json{{"type", "soniox_key_request"}, {"request_id", "r1"}, {"source", "system"}}));
  json got = answer();
  EXPECT_EQ(got["type"], "soniox_key");
  EXPECT_EQ(got["request_id"], "r1");
  EXPECT_TRUE(got["api_key"].is_string());
  EXPECT_EQ(got["seconds"], 600);

  backend_.queue_reply("/functions/v1/speech-session", Reply::json_body(200, json{{"api_key", "k"}, {"grant_id", "g"}}));
  ASSERT_TRUE(offer(json{{"type", "soniox_key_request"}}));
  // A missing request_id is answered as an empty string. Members missing from the backend answer
  // appear as null, not left out.
  EXPECT_EQ(answer(), (json{{"type", "soniox_key"}, {"request_id", ""}, {"api_key", "k"}, {"grant_id", "g"},
                            {"seconds", nullptr}, {"balance_seconds", nullptr}}));

  // With the session cleared, the answer carries only type, request_id and error signed_out.
  clear_session();
  ASSERT_TRUE(offer(json{{"type", "soniox_key_request"}, {"request_id", "r3"}}));
  EXPECT_EQ(answer(), (json{{"type", "soniox_key"}, {"request_id", "r3"}, {"error", "signed_out"}}));
}

TEST_F(BrokerTest, UndeliverableGrantsAreReleased) {
  // When the generation no longer matches, the grant is not delivered and is released. So the
  // backend sees two speech-session calls: the grant and its release.
  generation_->store(2);  // the worker that asked was stopped and another launched
  ASSERT_TRUE(offer(json{{"type", "soniox_key_request"}, {"request_id", "r1"}, {"source", "system"}}));
  ASSERT_TRUE(backend_.wait_for_count("/functions/v1/speech-session", 2, test::kDeadline));
  ASSERT_EQ(backend_.released_grants().size(), 1u);
  EXPECT_EQ(backend_.released_grants()[0].rfind("standin-grant-", 0), 0u);

  generation_->store(1);
  {
    auto held = link_->lock();
    (*held)->reset();  // no connection any more
  }
  // With the generation matching but no connection held, the grant cannot be written and is
  // released as well, making four calls in all.
  ASSERT_TRUE(offer(json{{"type", "soniox_key_request"}, {"request_id", "r2"}, {"source", "system"}}));
  ASSERT_TRUE(backend_.wait_for_count("/functions/v1/speech-session", 4, test::kDeadline));
  EXPECT_EQ(backend_.released_grants().size(), 2u);
}

// A release without grant_id is passed on with an empty id. Both offers return true before the
// backend is reached, so the ids are sorted before comparing.
TEST_F(BrokerTest, ReleasesArePassedOn) {
  ASSERT_TRUE(offer(json{{"type", "soniox_key_release"}, {"grant_id", "g-9"}}));
  ASSERT_TRUE(offer(json{{"type", "soniox_key_release"}}));
  ASSERT_TRUE(backend_.wait_for_count("/functions/v1/speech-session", 2, test::kDeadline));
  auto released = backend_.released_grants();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"", "g-9"}));
}

}  // namespace
}  // namespace quorvane::account
