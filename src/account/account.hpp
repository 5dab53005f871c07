// The client of the hosted backend: its settings, the one shared HTTP client, the error vocabulary,
// the session kept in the system keychain, access tokens, function calls with speech-minute grants,
// and the AI completion transport. Every other module reaches the backend through here.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/identity.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::account {

template <class T>
using Task = boost::asio::awaitable<T>;

// ---- error vocabulary ------------------------------------------------------------------------
// Codes, compared by callers and mapped to words by the page.
inline constexpr const char* kNotConfigured = "not_configured";
inline constexpr const char* kSignedOut = "signed_out";
inline constexpr const char* kInsufficientCredit = "insufficient_credit";
inline constexpr const char* kOffline = "offline";
inline constexpr const char* kUnavailable = "unavailable";
inline constexpr const char* kSpeechUnavailable = "speech_unavailable";
inline constexpr const char* kWatchVideoUnsupported = "watch_video_unsupported";
// Sentences, shown unchanged.
inline constexpr const char* kNotConfiguredSentence = "Bản build chưa cấu hình máy chủ Quorvane";
inline constexpr const char* kSignInSentence = "Hãy đăng nhập tài khoản Quorvane ở góc trái dưới";
inline constexpr const char* kOutOfMinutes = "Đã hết phút sử dụng";
inline constexpr const char* kAiTooManyRequests = "Đang xử lý quá nhiều yêu cầu, hãy thử lại sau ít phút";
inline constexpr const char* kAuthTooFast = "Bạn thao tác quá nhanh, hãy thử lại sau ít phút";
inline constexpr const char* kWrongCode = "Mã xác nhận không đúng hoặc đã hết hạn";
inline constexpr const char* kRefusedPrefix = "Máy chủ từ chối";
inline constexpr const char* kKeychainUnreachable = "Không truy cập được kho mật khẩu hệ thống";
inline constexpr const char* kSessionNotSaved = "Không lưu được phiên đăng nhập";
inline constexpr const char* kNoSessionInAnswer = "Máy chủ không trả về phiên đăng nhập";
inline constexpr const char* kNoContent = "Dịch vụ xử lý không trả về nội dung";
inline constexpr const char* kNoStreaming = "Máy chủ chưa hỗ trợ streaming. Cần cập nhật dịch vụ AI.";

// "Không kết nối được máy chủ Quorvane ({cause})"
std::string unreachable_sentence(std::string_view cause);
// "Dịch vụ xử lý tạm thời không khả dụng (HTTP {code})"
std::string ai_unavailable_sentence(long status);
// "Máy chủ từ chối yêu cầu (HTTP {status} {reason}) {detail}", trimmed.
std::string refused_sentence(long status, std::string_view detail);

// ---- settings --------------------------------------------------------------------------------
// Empty defaults: a build without a known backend runs fully signed out.
inline constexpr std::string_view kDefaultBaseUrl = "";
inline constexpr std::string_view kDefaultAnonKey = "";
inline constexpr const char* kBaseUrlVariable = "QUORVANE_SUPABASE_URL";
inline constexpr const char* kAnonKeyVariable = "QUORVANE_SUPABASE_ANON_KEY";

struct Settings {
  std::string base_url;  // never ends in "/"
  std::string anon_key;
};

// The environment variable when set, valid UTF-8 and not blank, else the default; trimmed of white
// space and trailing "/". Nothing when that leaves it empty.
std::optional<std::string> setting(const char* variable, std::string_view fallback);
// Both settings, read anew on every call, or nothing when either is missing.
std::optional<Settings> config();

// Waits and time limits. Production uses these defaults; tests shorten them.
struct Timing {
  std::chrono::milliseconds exchange_limit{20'000};     // one whole exchange
  std::chrono::milliseconds ai_exchange_limit{90'000};  // AI completion, streamed body included
  std::chrono::seconds idle_connection{300};            // pooled idle connection lifetime
  std::chrono::seconds keepalive_idle{30};              // TCP keep-alive before the first probe
  std::chrono::seconds keep_warm_gap{60};               // at most one health ping per gap
};
Timing timing();
void set_timing(const Timing& timing);

// Seconds since the Unix epoch (0 before it). Replaceable so expiry can be tested at exact edges.
std::uint64_t now_seconds();
void set_clock(std::function<std::uint64_t()> clock);  // empty: the system clock

// ---- the shared HTTP client ------------------------------------------------------------------
struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;          // sent as application/json
  std::chrono::milliseconds limit{0};       // 0: the client's exchange limit
};

struct Response {
  long status = 0;
  std::string content_type;  // the raw header value, empty when absent
  std::string body;
  bool body_complete = true;  // false when the body broke off after the head
  // The body as JSON; null when it is incomplete or does not parse.
  json json_or_null() const;
};

namespace detail {
class Engine;
struct Transfer;
}  // namespace detail

// The body of an answer read as it arrives.
class BodyStream {
 public:
  BodyStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer);
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream();  // abandons an unfinished transfer

  long status() const;
  const std::string& content_type() const;
  // The next chunk, nothing at the end of the body, or the transport's error text.
  Task<Result<std::optional<std::string>>> next();

 private:
  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> transfer_;
  long status_ = 0;
  std::string content_type_;
};

// A handle to the process-wide client; all handles share one connection pool.
class Client {
 public:
  explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
  // The whole answer, or the transport failure's innermost cause as the error text.
  Task<Result<Response>> send(Request request) const;
  // Resolves at the answer's head; the body is then read from the stream.
  Task<Result<std::unique_ptr<BodyStream>>> open(Request request) const;

 private:
  std::shared_ptr<detail::Engine> engine_;
};

Result<Client> client();

// POST "{base}/auth/v1/{path}" with the anon key only; the parsed answer or a sentence.
Task<Result<json>> auth_post(std::string path, json body);
// At most one health ping per gap, sent in the background; every failure is ignored.
void keep_warm();

// ---- session ---------------------------------------------------------------------------------
inline constexpr const char* kKeychainService = kAppIdentifier;
inline constexpr const char* kKeychainAccount = "quorvane-session";

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;
  std::string email;
  bool operator==(const Session&) const = default;
};

// The stored form: compact JSON with the members in field order.
std::string session_text(const Session& session);
std::optional<Session> session_from_text(std::string_view text);

// One generic-password item of the Secret Service.
class Entry {
 public:
  Entry(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}
  Result<std::string> password() const;
  Result<void> set_password(const std::string& secret) const;
  Result<void> delete_password() const;

 private:
  std::string service_;
  std::string account_;
};

// The item name; tests running side by side in one keyring each take their own.
void set_keychain_account(std::string account);

Result<Entry> entry();
std::optional<Session> load_session();
Result<void> save_session(const Session& session);
void clear_session();
Result<Session> session_from(const json& answer, const std::string& fallback_email);
// A valid access token, refreshing first when it expires within 60 s; callers run one at a time,
// in arrival order.
Task<Result<std::string>> access_token();
// The answer of the command `account_signed_in`.
bool signed_in();

// ---- function calls and speech-minute grants -------------------------------------------------
Task<Result<json>> function_call(std::string name, json body);
Task<Result<json>> credit_call(json body);
Task<void> soniox_release(std::string grant_id);
Task<Result<json>> soniox_grant(std::string source);

struct WatchGrant {
  std::string api_key;
  std::string grant_id;
};
Task<Result<WatchGrant>> watch_grant();

void set_speech_feature(std::string_view feature);
std::string speech_feature();  // "meeting_note" or "live_translate"

// ---- AI completion ---------------------------------------------------------------------------
inline constexpr const char* kAiRule =
    "Viết hoàn toàn bằng tiếng Việt (hoặc ngôn ngữ người dùng yêu cầu); không chèn chữ Hán, chữ Nhật "
    "hay từ tiếng Trung vào câu, kể cả khi nguồn là tiếng Trung.";

struct AiCompletion {
  std::string content;
  std::optional<std::string> finish_reason;  // "length": cut off, a continuation may follow
};

// Called with the whole answer text so far each time it grew; the caller throttles.
using Progress = std::function<void(const std::string&)>;

std::string ai_system(std::string_view system);
Result<AiCompletion> completion_from(const json& answer);
Task<Result<AiCompletion>> ai_complete_with_metadata(std::string system, std::string user, std::uint32_t max_tokens,
                                                     bool json_answer, std::string feature);
Task<Result<std::string>> ai_complete(std::string system, std::string user, std::uint32_t max_tokens, bool json_answer,
                                      std::string feature);
Task<Result<AiCompletion>> ai_complete_stream_with_images(std::string system, std::string user,
                                                          std::vector<std::string> images, std::uint32_t max_tokens,
                                                          std::string feature, Progress progress);
Task<Result<AiCompletion>> ai_complete_stream(std::string system, std::string user, std::uint32_t max_tokens,
                                              std::string feature, Progress progress);
Task<Result<AiCompletion>> consume_ai_stream(BodyStream& body, const Progress& progress);

// ---- commands --------------------------------------------------------------------------------
std::vector<shell::Command> commands();

}  // namespace quorvane::account
