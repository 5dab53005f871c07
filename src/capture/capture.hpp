// Capture sessions: the microphone, the system audio or both, recorded at the same time and
// streamed to the speech worker as "audio" lines; each source's health for the capture monitor.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/router.hpp"
#include "src/capture/native_state.hpp"

namespace quorvane::capture {

inline constexpr const char* kNotIdle = "Hãy dừng ghi âm trước khi đổi tài khoản";
inline constexpr const char* kAlreadyCapturing = "Đang ghi âm";
inline constexpr const char* kBadSource = "Nguồn âm thanh không hợp lệ";
inline constexpr const char* kNotCapturing = "Chưa ghi âm";
inline constexpr const char* kForwardingFailed = "Audio forwarding failed";
inline constexpr const char* kMicrophoneDenied =
    "Quorvane chưa được dùng micro. Mở Cài đặt hệ thống → Quyền riêng tư & Bảo mật → Micro, bật Quorvane rồi thử lại.";
inline constexpr const char* kNoMicrophone = "không tìm thấy micro. Hãy cắm micro hoặc chọn nguồn \"Âm thanh máy\".";
inline constexpr const char* kNoOutput = "không tìm thấy loa hay tai nghe đang bật để thu âm thanh máy.";
inline constexpr const char* kStreamStopped = "luồng thu âm đã dừng";
inline constexpr const char* kSourceStoppedPrefix = "Nguồn âm thanh đã dừng: ";
inline constexpr const char* kBlockedText = "macOS đang chặn Quorvane nghe âm thanh máy.";
inline constexpr const char* kSilentText =
    "Chưa có âm thanh phát ra từ máy · Quorvane sẽ tự nhận khi cuộc họp hoặc video có tiếng.";
inline constexpr const char* kActiveText = "Đã nhận được âm thanh máy.";
inline constexpr std::size_t kChannelCapacity = 25;

// Sends one event to every window.
using Emit = std::function<void(const std::string& event, const ordered_json& payload)>;

// The waits of capture, shortened by tests; the defaults are the product's.
struct Timing {
  std::atomic<long long> monitor_tick_ms{500};
  std::atomic<long long> silence_notice_ms{20000};
  std::atomic<long long> permission_wait_ms{120000};
};
Timing& timing();

// The microphone permission. Linux grants every process the microphone, so the default answers
// Authorized; tests replace it to see the refusal paths.
enum class MicAccess { NotDetermined = 0, Restricted = 1, Denied = 2, Authorized = 3 };
struct MicrophonePermission {
  std::function<MicAccess()> status;
  // Asks the user; the answer arrives once through the callback, from any thread.
  std::function<void(std::function<void(bool)>)> request;
};
void set_microphone_permission(MicrophonePermission permission);
// Whether the system blocks hearing the system's sound: nullopt when no such check exists (Linux).
void set_system_audio_check(std::function<std::optional<bool>()> check);

// Nothing while no capture session exists; else kNotIdle.
Result<void> ensure_idle(NativeState& state);
// Ends the session, if any: generation, meters, recordings, queue, then the sender thread.
Result<void> end_capture(NativeState& state);

// The four commands' bodies. `start_capture` answers a warning text or null.
Result<json> start_capture(NativeState& state, Emit emit, const std::string& source,
                           const std::optional<std::string>& feature);
Result<void> set_microphone(NativeState& state, Emit emit, bool enabled);
Result<void> set_system_audio(NativeState& state, Emit emit, bool enabled);

// When the slot's recording stopped by itself: takes it out and answers why.
std::optional<std::string> take_stopped_recording(Guarded<std::unique_ptr<sonvek::Recording>>& slot);

// The capture monitor thread "audio-health": levels, stopped sources, system-audio notices.
void start_capture_monitor(NativeState& state, Emit emit, std::uint64_t generation);
// Waits until every monitor thread has ended (they end one tick after the session does).
void wait_for_monitors();
void emit_source_status(const Emit& emit, const std::string& source, const std::string& state,
                        const std::string& message, std::optional<float> level);

// The worker line for one block: compact JSON, keys sorted, "\n" at the end (the worker
// protocol's encoder).
std::string audio_line(const Frame& frame);

std::vector<shell::Command> commands();

}  // namespace quorvane::capture
