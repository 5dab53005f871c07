// End-to-end capture latency: from a sample entering PulseAudio to the "audio" line that carries it
// arriving on the worker's socket. A private daemon gets a virtual microphone (a pipe source fed
// in real time with silence); every `--period-ms` a short 1 kHz burst is written instead, its
// write time noted. A capture session records the microphone into a socket pair standing in for
// the worker; the reader finds each burst's first loud sample and notes when its line arrived.
//
//   capture_latency_bench [--bursts N] [--period-ms P]     (defaults: 200 bursts every 150 ms)
//
// Prints every latency's median, 90th and 99th percentile, min and max, in milliseconds.
#include <fcntl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/capture/capture.hpp"
#include "src/capture/native_state.hpp"
#include "tests/support/no_web_files.hpp"
#include "tests/support/pulse_server.hpp"

using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRate = 48000;
constexpr std::size_t kBlock = 480;        // 10 ms written at a time, as a sound card delivers it
constexpr std::size_t kBurstBlocks = 3;    // 30 ms of tone
constexpr float kLoud = 0.1f;              // a burst's onset; silence stays at zero after resampling

struct Options {
  int bursts = 200;
  int period_ms = 150;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--bursts") o.bursts = std::max(1, std::atoi(argv[i + 1]));
    else if (key == "--period-ms") o.period_ms = std::max(60, std::atoi(argv[i + 1]));
  }
  return o;
}

// The worker's end of the link: notes when each burst's onset arrives.
class Worker {
 public:
  explicit Worker(NativeState& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    peer_ = fds[1];
    auto link = state.worker_link->lock();
    (*link)->emplace(fds[0]);
    reader_ = std::thread([this] { read_lines(); });
  }
  ~Worker() {
    ::shutdown(peer_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(peer_);
  }
  std::vector<Clock::time_point> onsets() {
    std::lock_guard lock(m_);
    return onsets_;
  }

 private:
  void read_lines() {
    std::string buffer;
    std::vector<char> chunk(1 << 16);
    for (;;) {
      ssize_t n = ::read(peer_, chunk.data(), chunk.size());
      if (n <= 0) return;
      auto arrived = Clock::now();
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1))
        scan(json::parse(buffer.substr(0, nl)), arrived);
    }
  }
  // A burst starts where the signal turns loud after at least 20 ms of quiet.
  void scan(const json& line, Clock::time_point arrived) {
    std::string pcm = line.value("pcm", "");
    std::vector<float> samples(pcm.size() * 3 / 16 + 1);
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(samples.data()), samples.size() * 4, pcm.data(), pcm.size(),
                      nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    samples.resize(len / 4);
    for (float s : samples) {
      if (std::fabs(s) >= kLoud) {
        if (quiet_ >= 320) {
          std::lock_guard lock(m_);
          onsets_.push_back(arrived);
        }
        quiet_ = 0;
      } else {
        ++quiet_;
      }
    }
  }
  int peer_ = -1;
  std::thread reader_;
  std::size_t quiet_ = 0;
  std::mutex m_;
  std::vector<Clock::time_point> onsets_;
};

// A virtual microphone fed at the real-time rate; answers when each burst was written.
class Feeder {
 public:
  Feeder(const test::PulseServer& server, const Options& o) {
    std::string fifo = server.dir() + "/latency.fifo";
    server.pactl("load-module module-pipe-source source_name=latency file=" + fifo +
                 " format=float32le rate=48000 channels=1");
    server.pactl("set-default-source latency");
    fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd_ >= 0) ::fcntl(fd_, F_SETFL, 0);  // blocking from here: nothing is ever skipped
    tone_.resize(kBlock * kBurstBlocks);
    for (std::size_t i = 0; i < tone_.size(); ++i)
      tone_[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * static_cast<double>(i) / kRate));
    period_blocks_ = static_cast<std::size_t>(o.period_ms) / 10;
    bursts_ = o.bursts;
  }
  ~Feeder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Silence first, so that the session is running before the first burst.
  void start(std::chrono::milliseconds lead_in) {
    thread_ = std::thread([this, lead_in] { run(lead_in); });
  }
  void join() { thread_.join(); }
  std::vector<Clock::time_point> sent() { return sent_; }

 private:
  void run(std::chrono::milliseconds lead_in) {
    std::vector<float> silence(kBlock, 0.0f);
    auto next = Clock::now();
    std::size_t lead_blocks = static_cast<std::size_t>(lead_in.count()) / 10;
    std::size_t total = lead_blocks + static_cast<std::size_t>(bursts_) * period_blocks_ + 50;
    for (std::size_t b = 0; b < total && !stop_; ++b) {
      std::this_thread::sleep_until(next);
      next += std::chrono::milliseconds(10);
      const float* data = silence.data();
      if (b >= lead_blocks && b < total - 50) {
        std::size_t in_period = (b - lead_blocks) % period_blocks_;
        if (in_period < kBurstBlocks) {
          data = tone_.data() + in_period * kBlock;
          if (in_period == 0) sent_.push_back(Clock::now());
        }
      }
      if (::write(fd_, data, kBlock * sizeof(float)) < 0) return;
    }
  }
  int fd_ = -1;
  std::vector<float> tone_;
  std::size_t period_blocks_ = 15;
  int bursts_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Clock::time_point> sent_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  auto at = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (sodium_init() < 0) return 1;
  test::PulseServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "[quorvane] cannot start a private PulseAudio daemon\n");
    return 1;
  }
  Feeder feeder(server, options);
  if (!feeder.ok()) {
    std::fprintf(stderr, "[quorvane] cannot open the virtual microphone's pipe\n");
    return 1;
  }
  NativeState state;
  Worker worker(state);
  feeder.start(std::chrono::milliseconds(1500));
  auto started = capture::start_capture(state, [](const std::string&, const json&) {}, "microphone", std::nullopt);
  if (!started) {
    std::fprintf(stderr, "[quorvane] start_capture: %s\n", started.error().c_str());
    return 1;
  }
  feeder.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last burst's line
  (void)capture::end_capture(state);
  capture::wait_for_monitors();

  auto sent = feeder.sent();
  auto got = worker.onsets();
  if (got.size() != sent.size()) {
    std::fprintf(stderr, "[quorvane] %zu bursts sent, %zu found: latencies would be paired wrongly\n", sent.size(),
                 got.size());
    return 1;
  }
  std::vector<double> ms;
  for (std::size_t i = 0; i < sent.size(); ++i)
    ms.push_back(std::chrono::duration<double, std::milli>(got[i] - sent[i]).count());
  std::printf("capture latency, microphone -> \"audio\" line on the worker socket, %zu bursts:\n", ms.size());
  std::printf("  median %.1f ms   p90 %.1f ms   p99 %.1f ms   min %.1f ms   max %.1f ms\n", percentile(ms, 50),
              percentile(ms, 90), percentile(ms, 99), *std::min_element(ms.begin(), ms.end()),
              *std::max_element(ms.begin(), ms.end()));
  return 0;
}
