/*
 * Runs the speech worker as a child process and relays its messages to the page. start_worker
 * spawns the chosen program with stdout on a pipe and stderr on the log, then hands the pipe to a
 * detached stdout reader. That reader logs each line; on a ready line with a port, it starts a
 * connection reader that connects over loopback, sends the token, stores the write side in the
 * shared link and forwards each message. Every launch takes a new number from the shared
 * generation counter, and stop_worker also raises it. Threads whose number is no longer current
 * stop acting on the link, the stored connected message and the pages.
 */
#include "src/speech/worker.hpp"

#include "platform/spawn.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "base/os_error.hpp"
#include "shell/app.hpp"
#include "shell/router.hpp"
#include "src/app/app_folders.hpp"
#include "src/capture/capture.hpp"
#include "src/capture/native_state.hpp"
#include "src/speech/speech_key.hpp"

// The process environment, copied by own_environment as the base for the worker's.
extern char** environ;

namespace quorvane::worker {

namespace fs = std::filesystem;

namespace {

using Generation = std::shared_ptr<std::atomic<std::uint64_t>>;
using Kept = std::shared_ptr<Guarded<std::optional<json>>>;

// The default argument is read at call time, so it takes errno as it stands when os_error is
// called.
std::string os_error(int code = errno) { return os_error_text(code); }

// The worker log, shared by the launch's threads; closed when the last of them is done.
struct Log {
  int fd = -1;
  explicit Log(int descriptor) : fd(descriptor) {}
  // Closes the log only when the last thread's shared pointer is dropped.
  ~Log() {
    if (fd >= 0) ::close(fd);
  }
  void append(std::string_view text) const { (void)write_all(fd, text); }
};

// The launched worker as its threads may end it: through a process descriptor, which can never
// reach another process that later got the same id; reaping stays with the worker slot's owners.
struct Process {
  pid_t pid;
  int pidfd;
  // pidfd_open gives -1 where it is unavailable; kill then falls back to the plain pid.
  explicit Process(pid_t id) : pid(id), pidfd(static_cast<int>(::syscall(SYS_pidfd_open, id, 0))) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pidfd >= 0) ::close(pidfd);
  }
  void kill() const {
    if (pidfd >= 0) (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    else ::kill(pid, SIGKILL);
  }
};

// What every thread of one launch holds.
struct LaunchThreads {
  Host host;
  std::string token;
  std::shared_ptr<Log> log;
  std::shared_ptr<Link> link;
  Kept connected;
  Generation generation;
  std::uint64_t mine = 0;
  std::shared_ptr<Process> process;
  // True only while no later launch or stop has raised the counter past this launch's number.
  bool current() const { return generation->load() == mine; }
};

// Accepts valid UTF-8 holding at least one non-whitespace character, so "  " or an empty value is
// rejected.
bool usable_key(const char* value) {
  if (!value) return false;
  std::string_view text(value);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
    if (!g_unichar_isspace(g_utf8_get_char(p))) return true;
  return false;
}

std::string local_time_with_offset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// A line as text: invalid UTF-8 replaced, trailing "\r" and "\n" removed.
std::string clean_line(const std::string& raw) {
  // g_utf8_make_valid substitutes invalid sequences with U+FFFD and returns memory that must be
  // freed with g_free.
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string text(valid);
  g_free(valid);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

void connection_reader(LaunchThreads t, unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    t.host.emit("worker-status", kConnectionFailed);
    return;
  }
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)write_all(fd, line_of(json{{"token", t.token}, {"type", "hello"}}));
  // Reading goes through its own descriptor, so the stored writer can be closed without closing
  // the one this loop reads from.
  int reading = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (reading < 0) {
    ::close(fd);
    t.host.emit("worker-status", kConnectionFailed);
    return;
  }
  std::shared_ptr<Socket> socket;
  {
    Connection writer(fd);
    // The socket is kept after the writer is moved, so its stalled flag can be checked once
    // reading ends.
    socket = writer.socket;
    if (auto held = t.link->lock(); held.ok() && t.current()) **held = std::move(writer);
    // Otherwise the writer closes here: this launch is no longer wanted.
  }

  LineReader lines(reading);
  while (auto raw = lines.next()) {
    if (!g_utf8_validate(raw->data(), static_cast<gssize>(raw->size()), nullptr)) break;
    if (!t.current()) break;
    if (!raw->empty() && raw->back() == '\r') raw->pop_back();
    json message = json::parse(*raw, nullptr, false);
    if (message.is_discarded()) continue;
    // The latest connected message is kept, so start_worker can replay it to a page when the
    // worker is already running.
    if (message.is_object() && message.value("type", json()) == "connected")
      if (auto kept = t.connected->lock(); kept.ok()) **kept = message;
    // Credit messages go to the speech-key broker and are not forwarded to the page.
    if (speech_key::handle_credit_message(message, t.link, t.generation, t.mine)) continue;
    t.host.emit("worker-message", message);
  }
  ::close(reading);
  // A stale launch leaves the link and the stored message alone, because they now belong to a
  // newer launch.
  if (!t.current()) return;
  // A worker that stopped taking lines is lost: it is ended, and told as one that died.
  if (socket->stalled) t.process->kill();
  // Clearing the link makes later writers fail with kNotReady.
  if (auto held = t.link->lock(); held.ok()) (*held)->reset();
  if (auto kept = t.connected->lock(); kept.ok()) (*kept)->reset();
  t.host.emit("worker-status", kConnectionClosed);
}

void stdout_reader(LaunchThreads t, int out) {
  if (t.current()) t.host.emit("worker-status", kLoading);
  LineReader lines(out);
  bool ready = false;
  while (auto raw = lines.next()) {
    std::string text = clean_line(*raw);
    // Each line is logged before the staleness check, so even a superseded launch's output reaches
    // the log.
    t.log->append(text + "\n");
    if (!t.current()) {
      ::close(out);
      return;
    }
    // Each ready line starts its own connection reader.
    if (auto port = ready_port(text)) {
      ready = true;
      std::thread(connection_reader, t, *port).detach();
    }
  }
  ::close(out);
  // End of stdout without a ready line means the worker closed its output or exited before it
  // could be reached.
  if (!ready && t.current()) {
    t.log->append("[WORKER EXITED] before it was ready\n");
    t.host.emit("worker-status", kFailedToStart);
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  reap_later(pid);
}

Result<pid_t> spawn_worker(const Program& program, const fs::path& root, const std::vector<std::string>& env,
                           int stdout_write, int stderr_fd) {
  platform::SpawnSetup setup;
  // The child's stdout goes to the pipe and its stderr to the log copy. The working directory is
  // the root, so the relative "asr/server.py" resolves there.
  posix_spawn_file_actions_adddup2(&setup.actions, stdout_write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, stderr_fd, STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&setup.actions, root.c_str());
  setup.close_others();

  std::vector<std::string> argv_text{program.path.string()};
  argv_text.insert(argv_text.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn takes non-const char pointers, so the environment is copied into strings this
  // function may point into.
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return fail(os_error(rc));
  return pid;
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

Host Host::of(shell::App& app) {
  // The lambda holds the app by reference; detached threads copy the Host, so the app must outlive
  // them.
  return Host{[&app](const std::string& event, const json& payload) { app.emit(event, payload); }};
}

Result<Program> choose_program(const fs::path& root, const char* python_override) {
  std::error_code ignored;
  // The order of these checks decides the program: first the project's virtual environment, then
  // the packaged worker, then the override.
  if (fs::exists(root / ".venv/bin/python", ignored)) return Program{root / ".venv/bin/python", {"-u", "asr/server.py"}};
  // The same path the updater replaces (shell/layout.hpp).
  if (fs::path packaged = shell::layout::packaged_worker(root); fs::exists(packaged, ignored)) return Program{packaged, {}};
  if (python_override && fs::exists(python_override, ignored)) return Program{python_override, {"-u", "asr/server.py"}};
  return fail(kNoProgram);
}

std::vector<std::string> worker_environment(const std::vector<std::string>& base, const Launch& launch) {
  // An entry's name is everything before the first '='; lookup returns the text after "NAME=", so
  // "GROQ_API_KEY=abc" gives "abc".
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    for (const auto& e : base)
      if (name_of(e) == name) return e.substr(name.size() + 1);
    return std::nullopt;
  };
  auto groq = lookup("GROQ_API_KEY");
  auto soniox = lookup("SONIOX_API_KEY");
  if (groq && !usable_key(groq->c_str())) groq.reset();
  if (soniox && !usable_key(soniox->c_str())) soniox.reset();

  // An entry with no value removes that name from the base without adding it. An unusable key
  // therefore disappears entirely, and SONIOX_MANAGED=1 is set only when no usable Soniox key
  // exists.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes = {
      {"ASR_TOKEN", launch.token},
      {"PYTHONUTF8", "1"},
      {"HF_HOME", launch.model_cache.string()},
      {"GROQ_API_KEY", groq},
      {"SONIOX_API_KEY", soniox},
      {"SONIOX_MANAGED", soniox ? std::nullopt : std::optional<std::string>("1")},
  };
  if (launch.tts_model_dir) changes.emplace_back("TTS_MODEL_DIR", launch.tts_model_dir->string());

  std::vector<std::string> out;
  // Every base entry named by any change is dropped here, then the changes with values are
  // appended, so each changed name appears at most once.
  for (const auto& e : base) {
    std::string name = name_of(e);
    bool changed = false;
    for (const auto& c : changes) changed |= c.first == name;
    if (!changed) out.push_back(e);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

std::string make_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted, so the loop retries until
  // all 16 bytes are filled.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();  // the kernel's random source is always there on supported systems
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // Each byte becomes two digits, high nibble first, so 0xA3 gives "a3".
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

fs::path model_cache(const fs::path& root, const fs::path& data) {
  std::error_code ignored;
  if (fs::exists(root / ".venv", ignored)) return root / ".cache/huggingface";
  return data / "cache/huggingface";
}

std::optional<unsigned short> ready_port(const std::string& line) {
  json value = json::parse(line, nullptr, false);
  if (!value.is_object() || value.value("type", json()) != "ready") return std::nullopt;
  auto port = value.find("port");
  if (port == value.end() || !port->is_number_integer()) return std::nullopt;
  // Unsigned values are reduced to 16 bits, so 70000 gives 70000 & 0xFFFF = 4464; negative values
  // give no port.
  if (port->is_number_unsigned()) return static_cast<unsigned short>(port->get<std::uint64_t>() & 0xFFFF);
  std::int64_t n = port->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<unsigned short>(n & 0xFFFF);
}

void reap_later(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      // Retries only on EINTR; any other failure ends the wait.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the child stays a zombie until the process ends.
  }
}

Result<void> start_worker(NativeState& state, const Host& host) {
  QV_TRY(child, state.worker.lock());
  // A recorded child without an exit status may still be running. If waitpid reports it alive, or
  // cannot tell, the existing worker is kept and its connected message is replayed; otherwise its
  // status is stored and a new launch follows.
  if (child->has_value() && !(*child)->exit_status) {
    int status = 0;
    pid_t r = ::waitpid((*child)->pid, &status, WNOHANG);
    if (r == 0 || r < 0) {
      QV_TRY(kept, state.connected_message->lock());
      if (kept->has_value()) host.emit("worker-message", **kept);
      return {};
    }
    (*child)->exit_status = status;
  }

  QV_TRY(root, project_root());
  QV_TRY(program, choose_program(root, std::getenv("QUORVANE_PYTHON")));
  std::string token = make_token();
  QV_TRY(data, app_data());
  std::error_code error;
  fs::create_directories(data / "logs", error);
  if (error) return fail(error.message());
  int log_fd = ::open((data / "logs/worker.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log_fd < 0) return fail(os_error());
  auto log = std::make_shared<Log>(log_fd);
  QV_CHECK(write_all(log_fd, "\n[WORKER START] " + local_time_with_offset() + "\n"));
  // stderr gets its own duplicate. stderr_copy closes the parent's copy on every return, because
  // the child has already received its own.
  int stderr_fd = ::fcntl(log_fd, F_DUPFD_CLOEXEC, 0);
  if (stderr_fd < 0) return fail(os_error());
  Log stderr_copy(stderr_fd);
  fs::path cache = model_cache(root, data);
  fs::create_directories(cache, error);
  if (error) return fail(error.message());

  Launch launch{token, cache, std::nullopt};  // no voice pack is installed by this build
  auto env = worker_environment(own_environment(), launch);
  int out[2];
  // The parent closes the write end after spawning, so the stdout reader sees end of file once the
  // child's copy closes.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(os_error());
  auto spawned = spawn_worker(program, root, env, out[1], stderr_fd);
  ::close(out[1]);
  if (!spawned) {
    ::close(out[0]);
    return std::move(spawned).take_error();
  }
  pid_t pid = *spawned;

  *child = ChildProcess{pid, std::nullopt, -1, -1, -1};
  // Drops a connected message left from an earlier launch, so it is not replayed for this one.
  if (auto kept = state.connected_message->lock(); kept.ok()) (*kept)->reset();
  // fetch_add returns the old value, so this launch's number is the new counter value that
  // current() compares against.
  std::uint64_t generation = state.worker_generation->fetch_add(1) + 1;
  LaunchThreads threads{host, token, log, state.worker_link, state.connected_message, state.worker_generation,
                        generation, std::make_shared<Process>(pid)};
  try {
    std::thread(stdout_reader, std::move(threads), out[0]).detach();
  } catch (const std::system_error&) {
    // Without its reader nobody would ever hear from this worker: end it rather than leave it running.
    ::close(out[0]);
    child->reset();
    kill_and_reap(pid);
    return fail(kNoStdout);
  }
  return {};
}

Result<void> stop_worker(NativeState& state) {
  // The generation is raised first, so the launch's threads stop acting before the link and slot
  // are cleared.
  state.worker_generation->fetch_add(1);
  // The socket is shut down before anything is waited for: a capture sender stuck writing to a
  // worker that stopped reading wakes at once, so ending the capture never waits on the worker.
  Result<void> link_closed = [&]() -> Result<void> {
    QV_TRY(link, state.worker_link->lock());
    link->reset();
    return {};
  }();
  (void)capture::end_capture(state);
  QV_CHECK(link_closed);
  {
    QV_TRY(kept, state.connected_message->lock());
    kept->reset();
  }
  QV_TRY(slot, state.worker.lock());
  // The slot is emptied before any wait, so the next start_worker launches anew.
  std::optional<ChildProcess> child = std::exchange(*slot, std::nullopt);
  if (!child || child->exit_status) {
    if (child) child->close_pipes();
    return {};
  }
  int status = 0;
  pid_t r = ::waitpid(child->pid, &status, WNOHANG);
  if (r < 0) {
    std::string text = os_error();
    child->close_pipes();
    return fail(text);
  }
  // A running child is killed and then waited for with a blocking waitpid, retried on EINTR.
  if (r == 0) {
    if (::kill(child->pid, SIGKILL) != 0) {
      std::string text = os_error();
      child->close_pipes();
      // It may still end on its own; whoever waits for it must not be the main thread.
      reap_later(child->pid);
      return fail(text);
    }
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  child->close_pipes();
  return {};
}

Result<void> send_worker(NativeState& state, const json& payload) {
  // Sent through write_line, so the payload does not interleave with lines from the capture sender
  // or the broker.
  return write_line(*state.worker_link, line_of(payload));
}

std::vector<shell::Command> commands() {
  // Each command's result is JSON null; failures come back as the command's error.
  auto nothing = [] { return json(nullptr); };
  return {
      shell::sync_command("start_worker", {},
                          [nothing](shell::Invocation& call) -> Result<json> {
                            QV_CHECK(start_worker(call.app.state<NativeState>(), Host::of(call.app)));
                            return nothing();
                          }),
      shell::sync_command("stop_worker", {},
                          [nothing](shell::Invocation& call) -> Result<json> {
                            QV_CHECK(stop_worker(call.app.state<NativeState>()));
                            return nothing();
                          }),
      shell::sync_command("send_worker", {shell::any_json("payload")},
                          [nothing](shell::Invocation& call) -> Result<json> {
                            QV_CHECK(send_worker(call.app.state<NativeState>(), call.args.raw("payload")));
                            return nothing();
                          }),
  };
}

}  // namespace quorvane::worker
