// The speech worker process: which program runs it and with what environment, its log, the stdout
// reader that waits for the ready line, the connection reader that relays the worker's messages to
// the page, the launch generation that silences the threads of an older launch, and the commands
// start_worker, stop_worker and send_worker.
//
// Writers of the connection (the capture sender, the speech-key broker, send_worker) go through
// `worker::write_line(*state.worker_link, line)` from src/worker_protocol.hpp; an audio block becomes
// its line with `worker::audio_line(source, samples, count, captured_at)`.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/layout.hpp"
#include "src/speech/worker_protocol.hpp"

namespace quorvane {
struct NativeState;
}
namespace quorvane::shell {
struct Command;
class App;
}  // namespace quorvane::shell

namespace quorvane::worker {

inline constexpr const char* kNoProgram = "Thiếu bộ xử lý âm thanh đi kèm ứng dụng";
inline constexpr const char* kNoStdout = "Không đọc được ASR stdout";
inline constexpr const char* kLoading = "Loading services…";
inline constexpr const char* kFailedToStart = "Service failed to start";
inline constexpr const char* kConnectionFailed = "Service connection failed";
inline constexpr const char* kConnectionClosed = "Service connection closed";
inline constexpr const char* kPackagedWorker = shell::layout::kPackagedWorker;

// What the worker's threads report to the pages: emit(event, payload) to every window. Copies are
// kept by threads that may outlive the caller, so whatever it captures must stay valid.
struct Host {
  std::function<void(const std::string& event, const json& payload)> emit;
  static Host of(shell::App& app);
};

struct Program {
  std::filesystem::path path;
  std::vector<std::string> args;
  bool operator==(const Program&) const = default;
};

// The first that exists: the project's interpreter with "-u asr/server.py", the packaged worker,
// the interpreter named by QUORVANE_PYTHON (given here as `python_override`, null when unset).
Result<Program> choose_program(const std::filesystem::path& root, const char* python_override);

struct Launch {
  std::string token;
  std::filesystem::path model_cache;
  std::optional<std::filesystem::path> tts_model_dir;
};

// The worker's environment: `base` (NAME=value entries) changed by the launch rules.
std::vector<std::string> worker_environment(const std::vector<std::string>& base, const Launch& launch);

// 128 random bits as 32 lowercase hex digits.
std::string make_token();

// The model cache: ".cache/huggingface" under a project root with ".venv", else
// "cache/huggingface" under the application-data folder.
std::filesystem::path model_cache(const std::filesystem::path& root, const std::filesystem::path& data);

// The ready line's port, when the text is {"type":"ready","port":<non-negative integer>}.
std::optional<unsigned short> ready_port(const std::string& line);

Result<void> start_worker(NativeState& state, const Host& host);
Result<void> stop_worker(NativeState& state);
Result<void> send_worker(NativeState& state, const json& payload);

// Waits for a child in the background, so a worker that could not be ended is still reaped.
void reap_later(pid_t pid);

std::vector<shell::Command> commands();

}  // namespace quorvane::worker
