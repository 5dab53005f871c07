// System audio: what the applications play, recorded stream by stream (one monitor stream per sink
// input) and mixed on our own clock, leaving out this program's own playback and every application
// the user excluded. Also the list of applications that play or record sound now.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio_io/pulse.hpp"
#include "base/result.hpp"

namespace quorvane::loopback {

struct AudioProcess {
  std::string bundle_id;  // the application identity of the stream
  std::string name;       // "application.name", possibly empty
  int pid = 0;            // 0 when the stream does not say
  bool running_output = false;
  bool running_input = false;
};

// True when `app_id` is one of `excluded`, or extends one of them by "." and more.
bool is_excluded(const std::string& app_id, const std::vector<std::string>& excluded);

// Whether a playing stream belongs in the system-audio mix: not this process's own (by client or
// process id), and not an excluded application.
bool wanted(const audio_io::StreamInfo& input, std::uint32_t own_client, int own_pid,
            const std::vector<std::string>& excluded);

// Replaces the excluded list and re-applies it to every live loopback at once.
void set_excluded_apps(std::vector<std::string> apps);
std::vector<std::string> excluded_apps();
// Re-applies the excluded list and the current set of playing streams to every live loopback.
void refresh_taps();

// Playing (sink inputs) and recording (source outputs from a real source) streams, one entry per
// application and process. Server failures give a shorter or empty list.
std::vector<AudioProcess> audio_processes();

// A live system-audio recorder. Delivers mono 32-bit float samples at `rate` on the audio layer's
// thread every few milliseconds, silence included, whether or not anything plays.
class LoopbackDevice {
 public:
  // Fails with a text when the server cannot record one application's stream on its own.
  static Result<std::unique_ptr<LoopbackDevice>> open(std::uint32_t rate, audio_io::InputCallbacks callbacks);
  ~LoopbackDevice();
  std::uint32_t rate() const;
  struct Tap;

 private:
  explicit LoopbackDevice(std::shared_ptr<Tap> tap) : tap_(std::move(tap)) {}
  std::shared_ptr<Tap> tap_;
};

// The system sink's rate, used as the loopback rate; 48 kHz when unknown.
Result<audio_io::DeviceConfig> output_config();

// Stops the thread that keeps live loopbacks in line with what plays and waits for it; the next
// loopback opened starts it again. Called at shut-down.
void stop_watcher();

// How often live loopbacks are re-checked (also woken by every stream change); tests shorten it.
void set_refresh_interval_ms(unsigned ms);

}  // namespace quorvane::loopback
