// The PulseAudio client layer: one threaded main loop and one context shared by capture, playback
// and introspection (PipeWire desktops serve the same protocol). Stream callbacks run on the main
// loop's thread; everything else here may be called from any other thread.
#pragma once
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quorvane::audio_io {

// The sample formats the engine and playback understand; anything else is converted by the server.
enum class SampleFormat { F32, S16, S32, U8 };

std::string format_name(pa_sample_format_t format);
pa_sample_format_t to_pulse(SampleFormat format);
std::size_t bytes_per_sample(SampleFormat format);

struct DeviceConfig {
  std::uint32_t rate = 48000;
  std::uint32_t channels = 1;
  SampleFormat format = SampleFormat::F32;
  std::string native_format;  // what the device itself uses, for diagnostics
};

struct Device {
  std::string name;
  std::uint32_t index = PA_INVALID_INDEX;
  DeviceConfig config;
  std::string monitor_source;  // sinks only
};

// A playing (sink input) or recording (source output) stream of some client.
struct StreamInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::uint32_t device = PA_INVALID_INDEX;  // its sink or source
  std::uint32_t client = PA_INVALID_INDEX;
  bool corked = false;
  std::map<std::string, std::string> props;
};

// The one rule that names an application everywhere: "application.id", else
// "application.process.binary", else "application.name"; empty when none is set.
std::string app_identity(const std::map<std::string, std::string>& props);
std::optional<int> stream_pid(const std::map<std::string, std::string>& props);

// The shared connection. Connects on first use and again after the server went away.
class Pulse {
 public:
  static Result<std::shared_ptr<Pulse>> shared();
  // Drops the shared connection so the next use connects anew (tests start their own servers).
  static void reset_shared();
  ~Pulse();

  // Holds the main loop's lock for the scope; not from the main loop's own thread.
  class Lock {
   public:
    explicit Lock(Pulse& p) : p_(p) { pa_threaded_mainloop_lock(p_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(p_.loop_); }
    Lock(const Lock&) = delete;

   private:
    Pulse& p_;
  };

  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  bool alive();
  // Waits (lock held) until the operation ends; drops it.
  void wait(pa_operation* op);
  // Waits (lock held) for a query: fails when it could not be sent or the connection went away
  // before it was answered, so that an answer cut short never reads as an empty list.
  Result<void> finish(pa_operation* op);
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  std::string last_error();  // lock held
  // Why the connection ended, as the server's error text at that moment ("Connection terminated");
  // empty while it lives. Lock held.
  const std::string& failure() const { return failure_; }

  // The default source when it is a real input; a monitor of a sink never counts as one (on a server
  // with outputs only, the default source is an output's monitor). Else the first real source.
  Result<Device> default_source();
  Result<Device> default_sink();
  Result<std::vector<Device>> sinks();
  Result<std::vector<StreamInfo>> sink_inputs();
  Result<std::vector<StreamInfo>> source_outputs();
  // Sources that monitor a sink, by index: their recording streams are not microphone users.
  Result<std::vector<std::uint32_t>> monitor_sources();
  std::uint32_t client_index();
  std::uint32_t protocol_version();

  // Calls `fn` on the main loop thread for each change of sink inputs (set while the lock is held).
  void on_sink_input_change(std::function<void()> fn);

 private:
  Pulse() = default;
  Result<void> connect();
  static void context_state(pa_context* c, void* self);
  static void subscribed(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::vector<std::function<void()>> sink_input_watchers_;
  std::string failure_;
};

// A running stream; disposing of it disconnects it, after which no callback runs.
class Stream {
 public:
  virtual ~Stream() = default;
};

struct InputCallbacks {
  // Interleaved samples in the requested format; called on the main loop thread.
  std::function<void(const void* data, std::size_t bytes)> data;
  // The stream failed (device gone, stream killed, server gone); called on the main loop thread.
  std::function<void(const std::string& text)> error;
};

struct RecordOptions {
  std::string source;  // empty: the default source
  DeviceConfig config;
  std::uint32_t fragment_ms = 10;  // small fragments keep capture latency low
  std::optional<std::uint32_t> monitor_sink_input;  // record only this sink input
  std::string name = "capture";
};

// Records from a source. Fails when the server refuses the stream.
Result<std::unique_ptr<Stream>> record(std::shared_ptr<Pulse> pulse, const RecordOptions& options,
                                       InputCallbacks callbacks);
// Same, called with the main loop lock already held (from the main loop thread or a holder of
// Pulse::Lock); does not wait for the stream to become ready. The callbacks tell.
Result<std::unique_ptr<Stream>> record_locked(std::shared_ptr<Pulse> pulse, const RecordOptions& options,
                                              InputCallbacks callbacks, std::function<void()> ready = {});

struct OutputCallbacks {
  // Fills `bytes` bytes of interleaved samples in the requested format.
  std::function<void(void* data, std::size_t bytes)> fill;
  std::function<void(const std::string& text)> error;
};

// Plays to the default sink.
Result<std::unique_ptr<Stream>> play(std::shared_ptr<Pulse> pulse, const DeviceConfig& config,
                                     OutputCallbacks callbacks, std::uint32_t latency_ms = 40);

}  // namespace quorvane::audio_io
