// Test ground for capture against a private sound server: the worker's end of the link collecting
// "audio" lines, a recorder of emitted events, a microphone whose tone can change while it plays and
// a recorder of any source (an output's monitor).
#pragma once
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio_io/pulse.hpp"
#include "base/json.hpp"
#include "base/worker_line.hpp"
#include "src/capture/capture.hpp"
#include "src/capture/native_state.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::test {

// The worker's end of the link: collects the samples of every "audio" line, per source.
class LinkPeer {
 public:
  explicit LinkPeer(NativeState& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    peer_ = fds[1];
    if (auto link = state.worker_link->lock(); link) (*link)->emplace(fds[0]);
    reader_ = std::thread([this] {
      worker::LineReader lines(peer_);
      while (auto line = lines.next()) {
        json value = json::parse(*line, nullptr, false);
        if (!value.is_object() || value.value("type", json()) != "audio") continue;
        auto samples = worker::decode_samples(value["pcm"].get<std::string>());
        std::lock_guard lock(m_);
        auto& all = samples_[value["source"].get<std::string>()];
        if (samples) all.insert(all.end(), samples->begin(), samples->end());
        changed_.notify_all();
      }
    });
  }
  ~LinkPeer() {
    ::shutdown(peer_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(peer_);
  }
  std::size_t count(const std::string& source) {
    std::lock_guard lock(m_);
    return samples_[source].size();
  }
  // Waits until `source` has delivered `n` more samples than now, then answers those.
  std::vector<float> next(const std::string& source, std::size_t n) {
    std::unique_lock lock(m_);
    auto& all = samples_[source];
    std::size_t from = all.size();
    changed_.wait_for(lock, kDeadline, [&] { return all.size() >= from + n; });
    return {all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + n))};
  }
  // Reads half seconds of `source` until one carries `freq` near `level`.
  bool hears(const std::string& source, double freq, double level = 0.5, double rate = 16000) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      auto window = next(source, static_cast<std::size_t>(rate / 2));
      if (window.size() == static_cast<std::size_t>(rate / 2) && std::fabs(tone_level(window, freq, rate) - level) < 0.1)
        return true;
    }
    return false;
  }

 private:
  int peer_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<float>> samples_;
};

// Every event emitted, in order.
class EventLog {
 public:
  capture::Emit emit() {
    return [this](const std::string& event, const auto& payload) {
      std::lock_guard lock(m_);
      got_.emplace_back(event, json(payload));
      changed_.notify_all();
    };
  }
  std::vector<std::pair<std::string, json>> all() {
    std::lock_guard lock(m_);
    return got_;
  }
  bool wait_for(const std::function<bool(const std::string&, const json&)>& match) {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, kDeadline, [&] {
      return std::any_of(got_.begin(), got_.end(), [&](auto& e) { return match(e.first, e.second); });
    });
  }
  // Waits until `n` more events matching `match` than now have arrived.
  bool wait_for_more(std::size_t n, const std::function<bool(const std::string&, const json&)>& match) {
    std::unique_lock lock(m_);
    auto count = [&] {
      return static_cast<std::size_t>(
          std::count_if(got_.begin(), got_.end(), [&](auto& e) { return match(e.first, e.second); }));
    };
    std::size_t from = count();
    return changed_.wait_for(lock, kDeadline, [&] { return count() >= from + n; });
  }
  std::size_t count(const std::string& event, const json& payload) {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::count_if(got_.begin(), got_.end(), [&](auto& e) { return e.first == event && e.second == payload; }));
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, json>> got_;
};

inline bool is_status(const std::string& event, const json& payload, const std::string& source, const std::string& state) {
  return event == "audio-source-status" && payload.value("source", "") == source && payload.value("state", "") == state;
}

// A microphone (a pipe source made the default source) fed in real time with a sine whose
// frequency may change while it plays; 0 feeds exact silence.
class TunableMic {
 public:
  TunableMic(const PulseServer& server, double freq, const std::string& name = "tunable")
      : server_(server), freq_(freq) {
    fifo_ = server.dir() + "/" + name + ".fifo";
    module_ = server.pactl("load-module module-pipe-source source_name=" + name + " file=" + fifo_ +
                           " format=float32le rate=48000 channels=1");
    server.pactl("set-default-source " + name);
    thread_ = std::thread([this] {
      int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) return;
      double phase = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        std::vector<float> block(480);  // 10 ms
        double f = freq_.load();
        for (float& s : block) {
          s = f > 0 ? 0.5f * static_cast<float>(std::sin(phase)) : 0.0f;
          phase = std::fmod(phase + 2 * M_PI * f / 48000, 2 * M_PI);
        }
        if (::write(fd, block.data(), block.size() * sizeof(float)) < 0 && errno != EAGAIN) break;
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);  // a real-time source, not a test wait
      }
      ::close(fd);
    });
  }
  ~TunableMic() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void tune(double freq) { freq_ = freq; }

 private:
  const PulseServer& server_;
  std::string module_, fifo_;
  std::atomic<double> freq_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What an input stream delivers (mono floats at 48 kHz), and the error it reports.
class Heard {
 public:
  audio_io::InputCallbacks callbacks() {
    return {[this](const void* data, std::size_t bytes) {
              std::lock_guard lock(m_);
              auto* f = static_cast<const float*>(data);
              samples_.insert(samples_.end(), f, f + bytes / sizeof(float));
              changed_.notify_all();
            },
            [this](const std::string& text) {
              std::lock_guard lock(m_);
              error_ = text;
              changed_.notify_all();
            }};
  }
  // The next `n` samples from now; fewer when the time runs out or the stream fails.
  std::vector<float> next(std::size_t n) {
    std::size_t from;
    {
      std::lock_guard lock(m_);
      from = samples_.size();
    }
    return span(from, n);
  }
  // `n` samples from sample `from` on, once they are all there.
  std::vector<float> span(std::size_t from, std::size_t n) {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, kDeadline, [&] { return samples_.size() >= from + n || !error_.empty(); });
    auto end = std::min(samples_.size(), from + n);
    return {samples_.begin() + static_cast<std::ptrdiff_t>(std::min(from, end)),
            samples_.begin() + static_cast<std::ptrdiff_t>(end)};
  }
  // Reads tenths of a second until one carries `freq` near `level` and none of `absent`.
  bool hears(double freq, double level = 0.5, const std::vector<double>& absent = {}) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      auto window = next(4800);
      if (window.size() < 4800 && !failure().empty()) return false;
      if (window.size() < 4800 || std::fabs(tone_level(window, freq, 48000) - level) >= 0.1) continue;
      if (std::all_of(absent.begin(), absent.end(), [&](double f) { return tone_level(window, f, 48000) < 0.02; }))
        return true;
    }
    return false;
  }
  // The first whole second from now on that carries `freq` as it is played (0.5 ± 0.1), or the
  // last one looked at when the time runs out. A stream the loopback has just begun to follow on a
  // null sink may lose or break up its first seconds, so nothing is measured before it is there.
  std::vector<float> steady(double freq) {
    std::size_t from = count();
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::vector<float> window;
    do {
      window = span(from, 48000);
      if (window.size() < 48000 || std::abs(tone_level(window, freq, 48000) - 0.5) <= 0.1) break;
      from += 4800;
    } while (std::chrono::steady_clock::now() < deadline);
    return window;
  }
  std::string failure() {
    std::lock_guard lock(m_);
    return error_;
  }
  std::size_t count() {
    std::lock_guard lock(m_);
    return samples_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<float> samples_;
  std::string error_;
};

// Records one source of the server (by name, e.g. "out.monitor") as mono floats at 48 kHz.
class SourceRecorder {
 public:
  explicit SourceRecorder(const std::string& source) {
    auto pulse = audio_io::Pulse::shared();
    if (!pulse) return;
    audio_io::RecordOptions options;
    options.source = source;
    options.config = audio_io::DeviceConfig{48000, 1, audio_io::SampleFormat::F32, "F32"};
    options.name = "test recorder";
    auto stream = audio_io::record(*pulse, options, heard_.callbacks());
    if (stream) stream_ = std::move(*stream);
  }
  bool ok() const { return stream_ != nullptr; }
  std::vector<float> next(std::size_t n) { return heard_.next(n); }
  bool hears(double freq, double level = 0.5, const std::vector<double>& absent = {}) {
    return heard_.hears(freq, level, absent);
  }

 private:
  Heard heard_;  // outlives the stream, which calls into it
  std::unique_ptr<audio_io::Stream> stream_;
};

// The server's playing streams, by index.
inline std::vector<std::string> sink_inputs(const PulseServer& server) {
  std::vector<std::string> out;
  std::string text = server.pactl("list short sink-inputs");
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) out.push_back(line.substr(0, line.find('\t')));
    at = end + 1;
  }
  return out;
}

// How many recording streams the server has (ours included).
inline std::size_t source_outputs(const PulseServer& server) {
  std::string text = server.pactl("list short source-outputs");
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace quorvane::test
