// Read-aloud: text spoken with espeak-ng's Vietnamese voice in a process of its own, delivered as
// float samples at the synthesizer's own rate.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvane::speech_worker {

// What of `text` is handed to the synthesizer: the letters, marks, digits, punctuation and spaces
// that a Vietnamese voice reads as its own; every other character becomes a space, and malformed
// UTF-8 too. espeak-ng 1.51 is not safe with every text: characters of other scripts make it switch
// language in mid-text, and some of them (non-letters from U+A700 to U+D7FF, which it takes for
// Korean) then make it read memory it has already freed; a hyphen or a grave accent right after other
// punctuation ("(-a", ", `") makes it crash. Combining marks stay only on a letter, two at most.
std::string speakable(std::string_view text);

// The synthesizer's own process, "quorvane-worker --voice": reads texts on standard input and writes
// their samples on standard output until its input ends. What it is given was said by other people;
// a fault of the synthesizer ends this process, never the worker and the meeting's transcript.
int run_synthesizer_process();

class Synthesizer;

// Read-aloud for the worker: jobs are spoken one after another on a thread of its own, through a
// synthesizer process that is started again after it failed.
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
  // Starts the synthesizer; nothing, or the failure.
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
  std::unique_ptr<Synthesizer> fresh_;  // started by `load`, taken over by the synthesis thread
  bool drop_ = false;                   // `unload`: the synthesis thread ends its synthesizer
  std::atomic<int> rate_{0};
  std::thread thread_;
};

}  // namespace quorvane::speech_worker
