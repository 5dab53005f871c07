// A private PulseAudio daemon for one test: its own runtime folder, null sinks "out" and "side",
// and helpers to play tones as named applications and to feed a virtual microphone.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::test {

class PulseServer {
 public:
  PulseServer();
  ~PulseServer();
  bool ok() const { return ok_; }
  // Why the daemon is not there, in one line, when ok() is false.
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_; }
  // Runs pactl against this server; answers its standard output.
  std::string pactl(const std::string& args) const;
  // The environment prefix a child needs to reach this server.
  std::string env() const;
  // Whether a stream of application `app_id` is on one of the sinks.
  bool plays(const std::string& app_id) const;

 private:
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// paplay of a sine at `freq`, `seconds` long, as application `app_id`, on `sink`.
class TonePlayer {
 public:
  TonePlayer(const PulseServer& server, const std::string& app_id, double freq, const std::string& sink = "out",
             double seconds = 180);
  ~TonePlayer();
  void stop();

 private:
  pid_t pid_ = -1;
};

// A virtual microphone: module-pipe-source made the default source, fed in real time with a sine
// (or silence when freq is 0) at 48 kHz mono float.
class MicFeed {
 public:
  MicFeed(const PulseServer& server, double freq, const std::string& name = "mic");
  ~MicFeed();
  // Removes the source, as unplugging a microphone does.
  void unplug();

 private:
  const PulseServer& server_;
  std::string module_;
  std::string fifo_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The amplitude of `freq` in `samples` (Goertzel), normalised so that a full-scale sine gives ~1.
double tone_level(const std::vector<float>& samples, double freq, double rate);
std::vector<float> sine(double freq, double rate, std::size_t n, float amplitude = 0.5f);

}  // namespace quorvane::test
