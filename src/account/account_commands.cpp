// The page commands of this module. Kept apart from the client so that programs using only the
// client do not pull in the router.
#include "src/account/account_commands.hpp"

#include <sodium.h>
#include <sys/random.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "platform/spawn.hpp"
#include "shell/app.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "src/capture/capture.hpp"
#include "src/app/desktop.hpp"
#include "src/capture/meeting_watch.hpp"
#include "src/capture/native_state.hpp"
#include "base/log.hpp"

namespace quorvane::account {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// ---- text rules ----------------------------------------------------------------------------------

bool white(UChar32 c) { return u_isUWhiteSpace(c); }

// Appends the whole UTF-16 text to an empty string as UTF-8, so each helper below can work on ICU
// strings and hand back plain std::string.
std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// ---- Google sign-in's shared state ------------------------------------------------------------------

enum Outcome { kCode = 1, kFailure = 2, kCancel = 3, kTimeout = 4 };
using OutcomeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, int, std::string)>;

// Dropping the handle ends the sign-in that waits on its channel with "cancelled".
struct CancelHandle {
  // Shared with the sign-in waiting on it and with its callback server, so a cancel sent here
  // reaches the same receive that the code, failure and timeout sends reach.
  std::shared_ptr<OutcomeChannel> channel;
  // Sends kCancel when the last owner lets go. This happens when a newer sign-in replaces this
  // handle or the cancel command clears it; if an outcome was already taken, the extra message is
  // never read.
  ~CancelHandle() { channel->try_send(boost::system::error_code{}, kCancel, std::string()); }
};

// Both statics are allocated and never freed, so they outlive every other static and stay usable
// from any thread until the process ends.
std::mutex& pending_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::shared_ptr<CancelHandle>& google_pending() {
  static std::shared_ptr<CancelHandle>& slot = *new std::shared_ptr<CancelHandle>;
  return slot;
}
// The longest a Google sign-in waits for its browser callback: 300'000 ms, five minutes, unless
// set_google_wait changes it.
std::atomic<long long>& google_wait_ms() {
  static std::atomic<long long> wait{300'000};
  return wait;
}

std::string page(bool signed_in) {
  return std::string("<!doctype html><meta charset=utf-8><title>Quorvane</title><body style=\"font:16px system-ui;"
                     "display:grid;place-items:center;height:90vh;margin:0\"><p>") +
         (signed_in ? kSignedInPage : kFailedPage) + "</p>";
}

// One per sign-in. `delivered` makes only the first /callback request report an outcome; later
// requests, such as a browser reload, still get a page but send nothing.
struct Callback {
  std::shared_ptr<OutcomeChannel> channel;
  std::atomic<bool> delivered{false};
};

// Serves exactly one request per connection: keep_alive is false and the socket is shut down after
// the reply. A read or write error just drops the connection, and the sign-in keeps waiting.
Task<void> answer_callback(tcp::socket socket, std::shared_ptr<Callback> callback) {
  boost::system::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  beast::flat_buffer buffer;
  http::request<http::empty_body> request;
  co_await http::async_read(socket, buffer, request, token);
  if (error) co_return;
  std::string target(request.target());
  // Matches the path without its query, so "/callback?code=x" counts as "/callback".
  std::string path = target.substr(0, target.find('?'));
  http::response<http::string_body> response{http::status::ok, request.version()};
  response.keep_alive(false);
  if (request.method() != http::verb::get || path != "/callback") {
    // Any other method or path gets an empty 404 and never touches the channel.
    response.result(http::status::not_found);
  } else {
    auto q = target.find('?');
    auto code = callback_code(q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1));
    // exchange returns the old value, so of several concurrent callbacks only the first one to
    // flip the flag sends.
    if (!callback->delivered.exchange(true)) {
      if (code) callback->channel->try_send(boost::system::error_code{}, kCode, *code);
      else callback->channel->try_send(boost::system::error_code{}, kFailure, code.error());
    }
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.body() = page(code.ok());
  }
  response.prepare_payload();
  co_await http::async_write(socket, response, token);
  socket.shutdown(tcp::socket::shutdown_both, error);
}

// Accepts until google_sign_in closes the acceptor; that makes async_accept fail and the loop end.
// Each connection runs in its own coroutine, so a slow or idle connection does not hold up the
// real callback.
Task<void> serve_callbacks(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Callback> callback) {
  for (;;) {
    boost::system::error_code error;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;  // closed: the sign-in is over
    asio::co_spawn(acceptor->get_executor(), answer_callback(std::move(socket), callback), logged{"sign-in callback"});
  }
}

json pkce_body(const std::string& code, const std::string& verifier) {
  return json{{"auth_code", code}, {"code_verifier", verifier}};
}
json otp_body(const std::string& email) { return json{{"email", email}, {"create_user", true}}; }
json verify_body(const std::string& email, const std::string& code) {
  if (auto token = link_token(code)) return json{{"type", "email"}, {"token_hash", *token}};
  return json{{"type", "email"}, {"email", email}, {"token", code}};
}
json action(const char* name) { return json{{"action", name}}; }

// ordered_json keeps the keys in the order configured, email, balanceSeconds. A missing email or
// balance becomes JSON null rather than an absent key.
ordered_json status_json(bool configured, std::optional<std::string> email, std::optional<std::int64_t> balance) {
  ordered_json out;
  out["configured"] = configured;
  out["email"] = email ? ordered_json(*email) : ordered_json(nullptr);
  out["balanceSeconds"] = balance ? ordered_json(*balance) : ordered_json(nullptr);
  return out;
}

// Accepts only integer JSON numbers that fit int64. Floats, strings and missing members give
// nullopt, and so does an unsigned value above INT64_MAX, such as 2^63.
std::optional<std::int64_t> integer_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(name);
  if (found == value.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    auto n = found->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

Result<std::string> normalized_email(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  int32_t start = 0, end = u.length();
  while (start < end && white(u.char32At(start))) start = u.moveIndex32(start, 1);
  while (end > start && white(u.char32At(u.moveIndex32(end, -1)))) end = u.moveIndex32(end, -1);
  icu::UnicodeString trimmed = u.tempSubStringBetween(start, end);
  trimmed.toLower(icu::Locale::getRoot());
  for (int32_t i = 0; i < trimmed.length(); i = trimmed.moveIndex32(i, 1))
    if (white(trimmed.char32At(i))) return fail(kBadEmail);
  std::string out = utf8(trimmed);
  auto at = out.find('@');
  if (at == std::string::npos || at == 0 || out.find('.', at + 1) == std::string::npos) return fail(kBadEmail);
  return out;
}

// Drops white space anywhere, not only at the ends, so a code typed as "123 456" becomes "123456".
std::string cleaned_code(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString out;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1))
    if (!white(u.char32At(i))) out.append(u.char32At(i));
  return utf8(out);
}

// Takes the first "token=" piece after the first '?', undecoded. For "x?type=email&token=ab" it
// returns "ab". An empty "token=" gives nullopt and does not look further.
std::optional<std::string> link_token(std::string_view text) {
  auto q = text.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(q + 1);
  while (true) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with("token=")) {
      if (piece.size() == 6) return std::nullopt;
      return std::string(piece.substr(6));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    rest = rest.substr(amp + 1);
  }
}

// The first piece whose name matches exactly before '=' decides the result; "codes=1" does not
// match "code". The value is form-decoded: '+' becomes a space and %XX becomes a byte. A '%'
// without two hex digits after it is kept as it is. "code=a%2Bb+c" gives "a+b c".
std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // The size check guarantees that `piece[name.size()]` is in range before it is read.
    if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
      std::string_view value = piece.substr(name.size() + 1);
      std::string bytes;
      auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '+') bytes += ' ';
        else if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 &&
                 hex(value[i + 2]) >= 0) {
          bytes += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
          i += 2;
        } else bytes += value[i];
      }
      icu::UnicodeString u = icu::UnicodeString::fromUTF8(bytes);  // invalid sequences become U+FFFD
      std::string decoded = utf8(u);
      // An empty value, as in "code=", gives nullopt rather than an empty string, so callback_code
      // then looks for an error description.
      if (decoded.empty()) return std::nullopt;
      return decoded;
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query = query.substr(amp + 1);
  }
}

Result<std::string> callback_code(std::string_view query) {
  // A code wins even when an error description is also present. With no code,
  // "error_description=denied" yields the failure text followed by ": denied".
  if (auto code = query_parameter(query, "code")) return *code;
  if (auto description = query_parameter(query, "error_description"))
    return fail(std::string(kGoogleFailed) + ": " + *description);
  return fail(kGoogleFailed);
}

// The S256 challenge: SHA-256 of the verifier text, in URL-safe base64 without padding. The
// 32-byte digest gives 43 characters; the buffer size also counts the terminating NUL that
// sodium_bin2base64 writes.
std::string pkce_challenge(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

Result<std::pair<std::string, std::string>> pkce_pair() {
  unsigned char bytes[32];
  // A short or failed read from the kernel's random source fails the sign-in rather than using
  // weaker bytes.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return fail(kNoSignInSession);
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // 32 random bytes become a 43-character URL-safe verifier. It stays in this process, and only
  // its challenge goes into the browser address.
  std::string verifier = text;
  return std::make_pair(verifier, pkce_challenge(verifier));
}

Result<void> open_browser(const std::string& url) {
  // The address goes to xdg-open as its own argument in the argument list.
  auto started = platform::spawn_watched({"xdg-open", url});
  if (!started) return fail(started.error());
  return {};
}

// Read when each sign-in sets its timer, so a change applies to sign-ins started afterwards.
void set_google_wait(std::chrono::milliseconds wait) { google_wait_ms() = wait.count(); }

Task<Result<void>> send_code(std::string email) {
  auto address = normalized_email(email);
  // Every normalization failure is reported as the same bad-address message.
  if (!address) co_return fail(kBadEmail);
  auto answer = co_await auth_post("otp", otp_body(*address));
  if (!answer) co_return std::move(answer).take_error();
  co_return Result<void>();
}

Task<Result<void>> verify(std::string email, std::string code) {
  auto address = normalized_email(email);
  if (!address) co_return fail(kBadEmail);
  std::string cleaned = cleaned_code(code);
  // A code made only of white space is refused before any network call.
  if (cleaned.empty()) co_return fail(kNoCode);
  auto answer = co_await auth_post("verify", verify_body(*address, cleaned));
  if (!answer) co_return std::move(answer).take_error();
  auto session = session_from(*answer, *address);
  if (!session) co_return std::move(session).take_error();
  auto saved = save_session(*session);
  if (!saved) co_return saved;
  co_return Result<void>();
}

Task<Result<void>> google_sign_in() {
  auto settings = config();
  if (!settings) co_return fail(kNotConfiguredSentence);
  auto executor = co_await asio::this_coro::executor;
  // Room for four messages, so the callback, the timer and a cancel can each try_send without
  // blocking; the receive below takes whichever arrives first.
  auto channel = std::make_shared<OutcomeChannel>(executor, 4);
  auto handle = std::make_shared<CancelHandle>();
  handle->channel = channel;
  {
    std::shared_ptr<CancelHandle> previous;
    std::lock_guard lock(pending_lock());
    // `previous` is declared before the lock, so it is destroyed after the lock is released. The
    // replaced sign-in's cancel message is therefore sent without pending_lock held.
    previous = std::exchange(google_pending(), std::move(handle));
  }  // a sign-in that still waited on the previous handle ends with "cancelled" here
  auto pair = pkce_pair();
  if (!pair) co_return std::move(pair).take_error();
  auto [verifier, challenge] = *pair;

  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  boost::system::error_code error;
  // Port 0 lets the system pick a free loopback port; local_endpoint then reads back the port
  // actually bound, which the redirect address needs.
  tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  acceptor->open(loopback.protocol(), error);
  if (!error) acceptor->bind(loopback, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return fail(kNoSignInPort);
  auto bound = acceptor->local_endpoint(error);
  if (error) co_return fail(error.message());
  auto callback = std::make_shared<Callback>();
  callback->channel = channel;
  asio::co_spawn(executor, serve_callbacks(acceptor, callback), logged{"sign-in callback server"});

  std::string redirect = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(bound.port()) + "%2Fcallback";
  std::string authorize = settings->base_url + "/auth/v1/authorize?provider=google&redirect_to=" + redirect +
                          "&code_challenge=" + challenge + "&code_challenge_method=s256";
  if (auto opened = open_browser(authorize); !opened) {
    // Closing the acceptor ends serve_callbacks, so no server is left listening when the browser
    // never opened.
    acceptor->close(error);
    co_return opened;
  }
  asio::steady_timer limit(executor);
  limit.expires_after(std::chrono::milliseconds(google_wait_ms().load()));
  // A cancelled timer calls this with operation_aborted, so cancelling it below sends nothing. The
  // lambda keeps its own reference to the channel.
  limit.async_wait([channel](boost::system::error_code e) {
    if (!e) channel->try_send(boost::system::error_code{}, kTimeout, std::string());
  });
  // The first outcome wins: a code, a failure, a cancel or a timeout. An error from the receive
  // itself is reported like a timeout.
  auto [received, kind, text] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  limit.cancel();
  // Closing ends the callback server; later browser hits fail to connect.
  acceptor->close(error);
  if (received || kind == kTimeout) co_return fail(kGoogleTimeout);
  if (kind == kCancel) co_return fail(kCancelled);
  if (kind == kFailure) co_return fail(text);
  // Exchanges the code together with the verifier whose challenge went into the authorize address.
  auto answer = co_await auth_post("token?grant_type=pkce", pkce_body(text, verifier));
  if (!answer) co_return std::move(answer).take_error();
  auto session = session_from(*answer, "");
  if (!session) co_return std::move(session).take_error();
  auto saved = save_session(*session);
  if (!saved) co_return saved;
  co_return Result<void>();
}

void account_google_cancel() {
  std::shared_ptr<CancelHandle> handle;
  std::lock_guard lock(pending_lock());
  // `handle` is declared before the lock, so the cleared handle is destroyed after the lock is
  // released, which sends kCancel to the sign-in waiting on it. With nothing pending this does
  // nothing.
  handle = std::exchange(google_pending(), nullptr);
}

namespace {
Result<void> restart_worker(NativeState& state, const worker::Host& host) {
  QV_CHECK(worker::stop_worker(state));
  return worker::start_worker(state, host);
}
}  // namespace

Task<Result<void>> verify_and_restart(NativeState& state, worker::Host host, std::string email, std::string code) {
  // The idle check comes before any network call, so a refusal leaves the stored session as it
  // was.
  if (auto idle = capture::ensure_idle(state); !idle) co_return idle;
  auto signed_in = co_await verify(std::move(email), std::move(code));
  if (!signed_in) co_return signed_in;
  co_return restart_worker(state, host);
}

Task<Result<void>> google_and_restart(NativeState& state, worker::Host host, std::function<void()> bring_forward) {
  if (auto idle = capture::ensure_idle(state); !idle) co_return idle;
  auto signed_in = co_await google_sign_in();
  if (!signed_in) co_return signed_in;
  // Called only after the session is saved, and before the worker restarts.
  if (bring_forward) bring_forward();
  co_return restart_worker(state, host);
}

// Unlike the other two flows it makes no network call, so it runs synchronously.
Result<void> sign_out_and_restart(NativeState& state, const worker::Host& host) {
  QV_CHECK(capture::ensure_idle(state));
  clear_session();
  return restart_worker(state, host);
}

// Not configured or no stored session gives nulls without a network call. A kSignedOut answer from
// the balance call clears the stored session. Any other failure keeps the email and leaves the
// balance null.
Task<ordered_json> account_status() {
  bool configured = config().has_value();
  auto session = load_session();
  if (!session) co_return status_json(configured, std::nullopt, std::nullopt);
  if (!configured) co_return status_json(false, std::nullopt, std::nullopt);
  auto answer = co_await credit_call(action("balance"));
  if (answer) co_return status_json(true, session->email, integer_member(*answer, "balance_seconds"));
  if (answer.error() == kSignedOut) {
    clear_session();
    co_return status_json(true, std::nullopt, std::nullopt);
  }
  co_return status_json(true, session->email, std::nullopt);
}

Task<Result<json>> account_offers() {
  auto answer = co_await function_call("checkout", action("offers"));
  if (!answer) co_return std::move(answer).take_error();
  // An answer without "offers" reads as no offers rather than as an error.
  if (!answer->is_object() || !answer->contains("offers")) co_return json::array();
  co_return (*answer)["offers"];
}

Task<Result<std::int64_t>> account_buy(std::string package_id) {
  json body = action("create");
  body["package_id"] = package_id;
  auto answer = co_await function_call("checkout", std::move(body));
  if (!answer) co_return std::move(answer).take_error();
  auto url = answer->is_object() ? answer->value("checkout_url", json()) : json();
  // The address comes from the network: it must pass the same checks as any link we open.
  if (!url.is_string() || url.get<std::string>().size() < 8 || !url.get<std::string>().starts_with("https://") ||
      !desktop::link_acceptable(url.get<std::string>()))
    co_return fail(kPaymentUnavailable);
  // The browser opens before order_code is read; the returned code is what account_order_status
  // expects.
  if (auto opened = open_browser(url.get<std::string>()); !opened) co_return fail(opened.error());
  auto order = integer_member(*answer, "order_code");
  if (!order) co_return fail(kPaymentUnavailable);
  co_return *order;
}

Task<Result<json>> account_order_status(std::int64_t order_code) {
  json body = action("status");
  body["order_code"] = order_code;
  return function_call("checkout", std::move(body));
}

Task<Result<json>> watch_charge(std::string session_id, std::string video_id, std::uint64_t total_seconds) {
  json body = action("watch");
  body["session_id"] = session_id;
  body["video_id"] = video_id;
  body["total_seconds"] = total_seconds;
  return credit_call(std::move(body));
}

std::vector<shell::Command> commands() {
  using shell::Invocation;
  // Turns a Result<void> into null JSON on success and passes any error through, for commands that
  // return no data.
  auto nothing = [](Result<void> done) -> Result<json> {
    if (!done) return std::move(done).take_error();
    return json(nullptr);
  };
  return {
      // The keychain may wait on its unlock prompt for as long as the user lets it: never on the
      // main thread.
      shell::async_command("account_signed_in", {},
                           [](Invocation) -> Task<Result<json>> {
                             // The lookup runs on the blocking pool through runtime::blocking, and
                             // the coroutine resumes with its result.
                             auto look_up = [] { return signed_in(); };
                             co_return json(co_await runtime::blocking(std::move(look_up)));
                           }),
      shell::async_command("account_send_code", {shell::text("email")},
                           [nothing](Invocation call) -> Task<Result<json>> {
                             co_return nothing(co_await send_code(call.args.text("email")));
                           }),
      shell::async_command("account_verify", {shell::text("email"), shell::text("code")},
                           [nothing](Invocation call) -> Task<Result<json>> {
                             auto& state = call.app.state<NativeState>();
                             co_return nothing(co_await verify_and_restart(state, worker::Host::of(call.app),
                                                                           call.args.text("email"), call.args.text("code")));
                           }),
      shell::async_command("account_google", {},
                           [nothing](Invocation call) -> Task<Result<json>> {
                             auto& app = call.app;
                             // Captures the app by reference and is called only after a successful
                             // sign-in, to bring the main window forward.
                             std::function<void()> forward = [&app] { meeting_watch::show_main(app); };
                             co_return nothing(co_await google_and_restart(app.state<NativeState>(), worker::Host::of(app),
                                                                           forward));
                           }),
      shell::sync_command("account_google_cancel", {},
                          [](Invocation&) -> Result<json> {
                            account_google_cancel();
                            return json(nullptr);
                          }),
      shell::sync_command("account_sign_out", {},
                          [nothing](Invocation& call) -> Result<json> {
                            return nothing(sign_out_and_restart(call.app.state<NativeState>(), worker::Host::of(call.app)));
                          }),
      shell::async_command("account_status", {},
                           [](Invocation) -> Task<Result<ordered_json>> { co_return co_await account_status(); }),
      shell::async_command("account_offers", {}, [](Invocation) -> Task<Result<json>> { co_return co_await account_offers(); }),
      shell::async_command("account_buy", {shell::text("packageId")},
                           [](Invocation call) -> Task<Result<json>> {
                             auto order = co_await account_buy(call.args.text("packageId"));
                             if (!order) co_return std::move(order).take_error();
                             co_return json(*order);
                           }),
      shell::async_command("account_order_status", {shell::i64("orderCode")},
                           [](Invocation call) -> Task<Result<json>> {
                             co_return co_await account_order_status(call.args.i64("orderCode"));
                           }),
      shell::async_command("watch_charge", {shell::text("sessionId"), shell::text("videoId"), shell::u64("totalSeconds")},
                           [](Invocation call) -> Task<Result<json>> {
                             co_return co_await watch_charge(call.args.text("sessionId"), call.args.text("videoId"),
                                                             call.args.u64("totalSeconds"));
                           }),
  };
}

}  // namespace quorvane::account
