// Read-aloud: text spoken with espeak-ng's Vietnamese voice on a thread of its own, delivered as
// float samples at the synthesizer's own rate.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::speech_worker {

class Voice {
 public:
  struct Job {
    std::string id;
    std::int64_t generation = 0;
    std::string text;
  };
  // Called on the synthesis thread: a piece of audio, then the end (error empty) or the failure.
  struct Sink {
    std::function<void(const Job&, std::vector<float> samples, int sample_rate)> audio;
    std::function<void(const Job&, std::optional<std::string> error)> end;
    std::function<bool(const Job&)> wanted;  // false: skip the rest of this job
  };

  explicit Voice(Sink sink);
  ~Voice();
  // Loads the synthesizer; the sample rate, or the failure.
  std::optional<std::string> load();
  bool loaded() const { return rate_ > 0; }
  void unload();
  void speak(Job job);

 private:
  void run();

  Sink sink_;
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::atomic<int> rate_{0};
  int initialized_ = 0;  // the synthesizer's rate once set up
  std::thread thread_;
};

}  // namespace quorvane::speech_worker
