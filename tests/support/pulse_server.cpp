/*
 * Runs a private PulseAudio daemon in its own temporary folder, points this process's environment
 * at it, and drives it through pactl, paplay and a pipe-source microphone, with a Goertzel measure
 * to check which tones reach a stream. Every child is started through `spawn`, which ties it to
 * the test process, and stopped through `end`, which kills and reaps it. A `PulseServer` must be
 * ready (ok()) before `TonePlayer` or `MicFeed` use its folder and pactl. Its destructor resets
 * the shared Pulse handle before it kills the daemon.
 */
#include "tests/support/pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "audio_io/pulse.hpp"
#include "sonvek/segment.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace quorvane::test {

namespace fs = std::filesystem;

namespace {

// Children end with the test process, even when it dies without cleaning up.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The parent's pid is taken before the fork, so the child can tell whether the parent died
  // before PR_SET_PDEATHSIG took hold.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // A changed parent pid means the parent is already gone and no signal would ever come, so the
  // child quits.
  if (::getppid() != parent) ::_exit(1);
  // The log is appended to, so several children can share one log file; if it cannot be opened,
  // the child keeps the inherited output.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execvp(argv[0], argv.data());
  ::_exit(127);
}

// Setting pid to -1 makes a second call do nothing, as when `stop()` is followed by the
// destructor.
void end(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

}  // namespace

PulseServer::PulseServer() {
  ::signal(SIGPIPE, SIG_IGN);  // a virtual microphone unplugged under its feeder
  // Both programs are checked before any folder is made; the first missing one becomes the error.
  for (auto [program, package] : {std::pair{"pulseaudio", "pulseaudio"}, {"pactl", "pulseaudio-utils"}}) {
    if (auto missing = missing_program(program, package)) {
      error_ = *missing;
      return;
    }
  }
  char tmpl[] = "/tmp/quorvane-pulse.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "cannot make a folder for the sound server";
    return;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0700);
  // The daemon and every client of this process (and its children) use this folder only.
  ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/pulse/native").c_str(), 1);
  ::setenv("PULSE_RUNTIME_PATH", (dir_ + "/pulse").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir_ + "/cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
  // Off the session bus: every daemon there claims the same bus name, so parallel tests would
  // find the name taken and their daemons would exit.
  pid_ = spawn({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--disable-shm=yes",
                "--load=module-native-protocol-unix",
                "--load=module-null-sink sink_name=out rate=48000 channels=2",
                "--load=module-null-sink sink_name=side rate=48000 channels=2"},
               dir_ + "/pulseaudio.log");
  if (pid_ <= 0) {
    error_ = "cannot start pulseaudio";
    return;
  }
  // `exited` tells a daemon that died (reaped here by WNOHANG) from one that is still starting
  // when the deadline passes.
  bool exited = false;
  ok_ = eventually([&] {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      exited = true;
      pid_ = -1;
      return true;
    }
    // Ready means the socket exists and pactl gets a reply that names the server.
    return fs::exists(dir_ + "/pulse/native") && pactl("info").find("Server Name") != std::string::npos;
  }, kDeadline, std::chrono::milliseconds(25)) && !exited;
  if (!ok_) {
    // The last non-empty log line is added to the error, as the likeliest reason.
    std::ifstream log(dir_ + "/pulseaudio.log");
    std::string last, line;
    while (std::getline(log, line))
      if (!line.empty()) last = line;
    error_ = std::string(exited ? "pulseaudio exited" : "pulseaudio did not answer in time") +
             (last.empty() ? "" : ": " + last);
    return;
  }
  pactl("set-default-sink out");
  // Reset only once the daemon answers and the environment names it.
  audio_io::Pulse::reset_shared();
}

PulseServer::~PulseServer() {
  // Reset while the daemon still runs, before `end` kills it.
  audio_io::Pulse::reset_shared();
  end(pid_);
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string PulseServer::env() const {
  // The trailing space lets a command follow the prefix directly.
  return "PULSE_SERVER=unix:" + dir_ + "/pulse/native HOME=" + dir_ + " XDG_RUNTIME_DIR=" + dir_ + " ";
}

bool PulseServer::plays(const std::string& app_id) const {
  return pactl("list sink-inputs").find("application.id = \"" + app_id + "\"") != std::string::npos;
}

std::string PulseServer::pactl(const std::string& args) const {
  // Standard error is merged into the answer, so pactl's failures come back as text; the answer is
  // empty if popen fails.
  std::string command = env() + "pactl " + args + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::vector<float> sine(double freq, double rate, std::size_t n, float amplitude) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * freq * i / rate));
  return s;
}

double tone_level(const std::vector<float>& x, double freq, double rate) {
  if (x.empty()) return 0;
  // Goertzel recurrence at the bin of `freq`; `c` is 2cos(w).
  double w = 2 * M_PI * freq / rate, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - c * s1 * s2;
  // Scaled by 2/N so that a sine of amplitude A gives about A: `sine(440, 48000, 4800)` (amplitude
  // 0.5) measures near 0.5. max() keeps rounding from giving a negative power.
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

TonePlayer::TonePlayer(const PulseServer& server, const std::string& app_id, double freq, const std::string& sink,
                       double seconds) {
  if (auto missing = missing_program("paplay", "pulseaudio-utils")) {
    ADD_FAILURE() << *missing;
    return;
  }
  // One WAV per app_id, so players of different applications do not overwrite each other's file.
  std::string wav = server.dir() + "/tone-" + app_id + ".wav";
  auto samples = sine(freq, 48000, static_cast<std::size_t>(seconds * 48000));
  auto bytes = sonvek::encode::encode(samples, 48000, 1);
  std::ofstream(wav, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  pid_ = spawn({"paplay", "-d", sink, "--property=application.id=" + app_id, "--property=application.name=" + app_id, wav},
               server.dir() + "/paplay.log");
}

TonePlayer::~TonePlayer() { stop(); }
void TonePlayer::stop() { end(pid_); }

MicFeed::MicFeed(const PulseServer& server, double freq, const std::string& name) : server_(server) {
  fifo_ = server.dir() + "/" + name + ".fifo";
  // `module_` keeps pactl's answer to load-module, which `unplug` reads as the module index.
  module_ = server.pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo_ +
               " format=float32le rate=48000 channels=1");
  server.pactl("set-default-source " + name);  // the module makes the FIFO itself
  thread_ = std::thread([this, freq] {
    // With O_NONBLOCK a full pipe answers EAGAIN, and that block is dropped instead of stalling
    // the feed.
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);  // the source holds the reading end
    if (fd < 0) return;
    const std::size_t block = 480;  // 10 ms
    std::size_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      std::vector<float> s(block, 0.0f);
      // `at` runs on across blocks, so the sine keeps its phase; a frequency of 0 leaves the block
      // silent.
      for (std::size_t i = 0; i < block && freq > 0; ++i, ++at)
        s[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(at) / 48000));
      if (::write(fd, s.data(), s.size() * sizeof(float)) < 0 && errno != EAGAIN) break;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);  // a real-time source, not a test wait
    }
    ::close(fd);
  });
}

void MicFeed::unplug() {
  if (!module_.empty()) server_.pactl("unload-module " + std::to_string(std::stoi(module_)));
  module_.clear();
}

MicFeed::~MicFeed() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvane::test
