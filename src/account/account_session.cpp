// The session: kept in the Secret Service, mirrored in a process-wide cache, and turned into access
// tokens under one asynchronous lock so that refreshes never overlap.
#include <libsecret/secret.h>

#include <algorithm>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <iostream>
#include <mutex>

#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "base/log.hpp"

namespace quorvane::account {

namespace asio = boost::asio;

namespace {

// The service and account attributes together locate the item, and the null-named entry ends the
// attribute list. Every look-up, store and clear below passes both, so they all address the same
// item.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "local.quorvane.desktop.Password",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &value;
}

// Never destroyed: a blocking-pool thread still inside a keychain look-up at exit (the pool is
// never joined) may read the name after static destructors have run.
std::mutex& account_name_lock() {
  static std::mutex& lock = *new std::mutex;
  return lock;
}
// Starts as kKeychainAccount; set_keychain_account replaces it and entry() copies it, both under
// account_name_lock.
std::string& account_name() {
  static std::string& name = *new std::string(kKeychainAccount);
  return name;
}

// The cached session. A plain mutex: it is held only to copy or replace the value, and a holder
// that failed leaves nothing half-made, so later users go on with it.
std::mutex& cache_lock = *new std::mutex;
// Filled only by save_session and emptied by clear_session; load_session reads it, but a keychain
// read does not fill it.
std::optional<Session>& cache = *new std::optional<Session>;  // never destroyed, like the name


// A lock for coroutines that hands itself to waiters in the order they asked, without holding any
// thread while they wait: each waiter parks on its own one-slot channel.
class FifoLock {
  using Turn = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  // An unheld lock is taken at once without any channel; otherwise a one-slot channel is queued
  // and the coroutine waits on it until unlock sends.
  Task<void> lock() {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Turn> turn;
    {
      std::lock_guard guard(m_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      // Capacity 1 lets unlock's try_send land even before this coroutine starts waiting, so a
      // hand-over is not lost.
      turn = std::make_shared<Turn>(executor, 1);
      waiters_.push_back(turn);
    }
    try {
      co_await turn->async_receive(asio::use_awaitable);
    } catch (...) {
      // A cancelled waiter leaves the queue; if the lock reached it meanwhile, it passes it on.
      bool handed_over;
      {
        std::lock_guard guard(m_);
        auto at = std::find(waiters_.begin(), waiters_.end(), turn);
        // Not finding the turn means unlock already popped it and sent, so this waiter owns the
        // lock and must release it, or every later waiter would hang.
        handed_over = at == waiters_.end();
        if (!handed_over) waiters_.erase(at);
      }
      if (handed_over) unlock();
      throw;
    }
  }

  // With waiters queued, held_ stays true: ownership moves to the front waiter without the lock
  // ever looking free, so a newcomer cannot cut in ahead of the queue.
  void unlock() {
    std::shared_ptr<Turn> next;
    {
      std::lock_guard guard(m_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->try_send(boost::system::error_code{});  // the lock passes straight to the next waiter
  }

 private:
  std::mutex m_;
  bool held_ = false;
  std::deque<std::shared_ptr<Turn>> waiters_;
};

FifoLock& refresh_lock() {
  static FifoLock& lock = *new FifoLock;
  return lock;
}

// Releases the refresh lock when access_token leaves scope, on every co_return and on exceptions
// alike.
struct Unlocker {
  FifoLock& lock;
  ~Unlocker() { lock.unlock(); }
};

// Accepts unsigned numbers and signed ones of zero or more; -5, 3.5, strings and null all give
// nothing.
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// ordered_json keeps the four keys in this order; session_from_text reads the same names back.
std::string session_text(const Session& session) {
  ordered_json value;
  value["access_token"] = session.access_token;
  value["refresh_token"] = session.refresh_token;
  value["expires_at"] = session.expires_at;
  value["email"] = session.email;
  return value.dump();
}

// Parsing does not throw: malformed text is discarded and fails the object check. All four members
// must be present with the right types, or there is no session at all.
std::optional<Session> session_from_text(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto access = text_member("access_token");
  auto refresh = text_member("refresh_token");
  auto email = text_member("email");
  auto expires = value.contains("expires_at") ? non_negative_integer(value["expires_at"]) : std::nullopt;
  if (!access || !refresh || !email || !expires) return std::nullopt;
  return Session{std::move(*access), std::move(*refresh), *expires, std::move(*email)};
}

// A look-up error and a missing item both come out as "no keychain item"; the secret is copied
// before libsecret's buffer is freed.
Result<std::string> Entry::password() const {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                              account_.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!secret) return fail("no keychain item");
  std::string text(secret);
  secret_password_free(secret);
  return text;
}

Result<void> Entry::set_password(const std::string& secret) const {
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, account_.c_str(), secret.c_str(),
                                               nullptr, &error, "service", service_.c_str(), "account",
                                               account_.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!stored) return fail("keychain write refused");
  return {};
}

// An error is reported as refused, while a clear that finds nothing to remove is "no keychain
// item".
Result<void> Entry::delete_password() const {
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                                account_.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    return fail("keychain delete refused");
  }
  if (!removed) return fail("no keychain item");
  return {};
}

void set_keychain_account(std::string account) {
  std::lock_guard lock(account_name_lock());
  account_name() = std::move(account);
}

Result<Entry> entry() {
  // Opening a session with the service is what tells a reachable keychain from none at all.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (error) g_error_free(error);
  if (!service) return fail(kKeychainUnreachable);
  g_object_unref(service);
  std::lock_guard lock(account_name_lock());
  return Entry(kKeychainService, account_name());
}

// A cached session wins; otherwise the keychain is read on each call, and any failure there reads
// as signed out.
std::optional<Session> load_session() {
  {
    std::lock_guard lock(cache_lock);
    if (cache) return cache;
  }
  auto item = entry();
  if (!item) return std::nullopt;
  auto text = item->password();
  if (!text) return std::nullopt;
  return session_from_text(*text);
}

// The keychain is written before the cache, so a refused write leaves the cache holding the
// previous session.
Result<void> save_session(const Session& session) {
  auto item = entry();
  if (!item) return std::move(item).take_error();
  if (!item->set_password(session_text(session))) {
    log_line("could not store the session in the keychain");
    return fail(kSessionNotSaved);
  }
  std::lock_guard lock(cache_lock);
  cache = session;
  return {};
}

// The cache is emptied first, so the process reads as signed out even when the keychain is
// unreachable or the delete fails; the delete's result is ignored.
void clear_session() {
  {
    std::lock_guard lock(cache_lock);
    cache.reset();
  }
  if (auto item = entry()) (void)item->delete_password();
}

// An expires_at in the answer wins; otherwise it is now plus expires_in, which is 3600 when absent
// or negative. With now 1000 and no expires_in, the session expires at 4600. The user's e-mail
// replaces fallback_email when it is a string.
Result<Session> session_from(const json& answer, const std::string& fallback_email) {
  if (!answer.is_object()) return fail(kNoSessionInAnswer);
  auto access = answer.find("access_token");
  auto refresh = answer.find("refresh_token");
  if (access == answer.end() || !access->is_string() || refresh == answer.end() || !refresh->is_string())
    return fail(kNoSessionInAnswer);
  std::uint64_t expires_in = 3600;
  if (auto found = answer.find("expires_in"); found != answer.end())
    expires_in = non_negative_integer(*found).value_or(3600);
  std::optional<std::uint64_t> expires_at;
  if (auto found = answer.find("expires_at"); found != answer.end()) expires_at = non_negative_integer(*found);
  std::string email = fallback_email;
  if (auto user = answer.find("user"); user != answer.end() && user->is_object())
    if (auto mail = user->find("email"); mail != user->end() && mail->is_string()) email = mail->get<std::string>();
  return Session{access->get<std::string>(), refresh->get<std::string>(),
                 expires_at.value_or(now_seconds() + expires_in), std::move(email)};
}

// Callers queue on the refresh lock, so only one refresh runs at a time; a waiter queued behind a
// refresh then loads the freshly saved session from the cache.
Task<Result<std::string>> access_token() {
  auto& lock = refresh_lock();
  co_await lock.lock();
  Unlocker unlock{lock};
  auto session = co_await runtime::blocking([] { return load_session(); });
  if (!session) co_return fail(kSignedOut);
  // A token with more than 60 seconds left is reused: with expires_at 4600, now 4539 passes and
  // now 4540 refreshes.
  if (now_seconds() + 60 < session->expires_at) co_return session->access_token;

  json body = json::object();
  body["refresh_token"] = session->refresh_token;
  auto answer = co_await auth_post("token?grant_type=refresh_token", std::move(body));
  if (!answer) {
    // Only a refusal from the backend ends the session; other failures, such as being offline,
    // keep it for a later attempt.
    if (answer.error().starts_with(kRefusedPrefix)) {
      log_line("the backend refused the session refresh; signing out");
      co_await runtime::blocking([] {
        clear_session();
        return true;
      });
      co_return fail(kSignedOut);
    }
    co_return std::move(answer).take_error();
  }
  auto fresh = session_from(*answer, session->email);
  if (!fresh) co_return std::move(fresh).take_error();
  auto saved = co_await runtime::blocking([&] { return save_session(*fresh); });
  if (!saved) co_return std::move(saved).take_error();
  co_return fresh->access_token;
}

// Needs both the configuration and a session; with an empty cache this reads the keychain
// synchronously.
bool signed_in() { return config().has_value() && load_session().has_value(); }

}  // namespace quorvane::account
