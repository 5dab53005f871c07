// The account's page-facing side: sign-in by e-mailed code and by Google, sign-out, the account's
// status, minute packages and purchases. Signing in or out restarts the speech worker so that it
// runs under the new session.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/account/account.hpp"
#include "src/speech/worker.hpp"

namespace quorvane {
struct NativeState;
}

namespace quorvane::account {

inline constexpr const char* kBadEmail = "Email không hợp lệ";
inline constexpr const char* kNoCode = "Vui lòng nhập mã xác nhận";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kNoSignInSession = "Không tạo được phiên đăng nhập";
inline constexpr const char* kNoSignInPort = "Không mở được cổng đăng nhập";
inline constexpr const char* kGoogleTimeout = "Hết thời gian chờ đăng nhập Google, hãy thử lại";
inline constexpr const char* kGoogleFailed = "Đăng nhập Google không thành công";
inline constexpr const char* kPaymentUnavailable = "payment_unavailable";
inline constexpr const char* kSignedInPage = "Đã đăng nhập Quorvane. Bạn có thể đóng thẻ này và quay lại ứng dụng.";
inline constexpr const char* kFailedPage = "Đăng nhập không thành công. Hãy quay lại Quorvane và thử lại.";

// Trimmed and lower-cased; "Email không hợp lệ" unless "x@y.z"-shaped without white space.
Result<std::string> normalized_email(std::string_view text);
// Every Unicode white-space character removed.
std::string cleaned_code(std::string_view text);
// The token of a pasted sign-in link ("…?token=…&…"), if the text is one.
std::optional<std::string> link_token(std::string_view text);
// The "code" of the Google callback's query, or the failure sentence.
Result<std::string> callback_code(std::string_view query);
// "%XX" and "+" decoded; nothing when the parameter is absent or empty.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);
// PKCE: a verifier from 32 random bytes and its S256 challenge, both base64url without padding.
Result<std::pair<std::string, std::string>> pkce_pair();
std::string pkce_challenge(const std::string& verifier);

// Starts the user's browser on the address and does not wait for it.
Result<void> open_browser(const std::string& url);

Task<Result<void>> send_code(std::string email);
// Up to the saved session; the worker is not touched.
Task<Result<void>> verify(std::string email, std::string code);
Task<Result<void>> google_sign_in();
// Ends a Google sign-in still waiting for the browser with "cancelled".
void account_google_cancel();
// The longest wait for the browser's return; tests shorten it.
void set_google_wait(std::chrono::milliseconds wait);

// The whole commands, worker restart included.
Task<Result<void>> verify_and_restart(NativeState& state, worker::Host host, std::string email, std::string code);
Task<Result<void>> google_and_restart(NativeState& state, worker::Host host, std::function<void()> bring_forward);
Result<void> sign_out_and_restart(NativeState& state, const worker::Host& host);

Task<ordered_json> account_status();  // {"configured","email","balanceSeconds"}
Task<Result<json>> account_offers();
Task<Result<std::int64_t>> account_buy(std::string package_id);
Task<Result<json>> account_order_status(std::int64_t order_code);
Task<Result<json>> watch_charge(std::string session_id, std::string video_id, std::uint64_t total_seconds);

}  // namespace quorvane::account
