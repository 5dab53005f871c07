/*
 * Keeps one process-wide connection to the sound server on a threaded main loop, and builds on it
 * the device and stream queries and the record and play streams. Each query runs with the main
 * loop lock held, passes a small context struct to a C callback, and blocks in finish() until that
 * callback calls signal() on the loop thread. Streams are PulseStream objects that hold a
 * shared_ptr to their Pulse, so the context outlives them, and route the server's read, write and
 * state callbacks to the caller's InputCallbacks or OutputCallbacks. Sink input change events
 * reach every function registered with on_sink_input_change.
 */
#include "audio_io/pulse.hpp"

#include <unistd.h>

#include <cstring>
#include "base/identity.hpp"

namespace quorvane::audio_io {

namespace {

// The connection handed out by shared(); it is replaced by a new one the next time it is found not
// ready.
std::mutex g_shared_mutex;
std::shared_ptr<Pulse> g_shared;


// Copies every key whose value reads as a string; a key pa_proplist_gets gives no string for is
// left out, and a null list gives an empty map.
std::map<std::string, std::string> read_props(const pa_proplist* list) {
  std::map<std::string, std::string> out;
  if (!list) return out;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state))
    if (const char* value = pa_proplist_gets(list, key)) out.emplace(key, value);
  return out;
}

// Formats the callers can take unconverted; any other one gives nullopt so config_of falls back to
// float.
std::optional<SampleFormat> known_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    case PA_SAMPLE_S16LE: return SampleFormat::S16;
    case PA_SAMPLE_S32LE: return SampleFormat::S32;
    case PA_SAMPLE_U8: return SampleFormat::U8;
    default: return std::nullopt;
  }
}

// For example, a 24-bit little-endian sink gives native_format "I24" and format F32, and a spec
// with 0 channels is reported as 1.
DeviceConfig config_of(const pa_sample_spec& spec) {
  DeviceConfig c;
  c.rate = spec.rate;
  c.channels = spec.channels ? spec.channels : 1;
  c.native_format = format_name(spec.format);
  // The server converts any other format (24-bit, A-law, big-endian) to 32-bit float for us.
  c.format = known_format(spec.format).value_or(SampleFormat::F32);
  return c;
}

// Context for a device list callback: the Pulse to signal and the devices gathered.
struct DeviceQuery {
  Pulse* pulse;
  std::optional<Device> device;
  std::vector<Device> all;
};

}  // namespace

// A readable name for logs and configs; every 24-bit layout, packed or in 32 bits, is "I24".
std::string format_name(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32LE: return "F32";
    case PA_SAMPLE_FLOAT32BE: return "F32BE";
    case PA_SAMPLE_S16LE: return "I16";
    case PA_SAMPLE_S16BE: return "I16BE";
    case PA_SAMPLE_S32LE: return "I32";
    case PA_SAMPLE_S32BE: return "I32BE";
    case PA_SAMPLE_S24LE: case PA_SAMPLE_S24BE: case PA_SAMPLE_S24_32LE: case PA_SAMPLE_S24_32BE: return "I24";
    case PA_SAMPLE_U8: return "U8";
    case PA_SAMPLE_ALAW: return "A-law";
    case PA_SAMPLE_ULAW: return "u-law";
    default: return "unknown";
  }
}

// The return after the switch covers a value outside the enum, giving float.
pa_sample_format_t to_pulse(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::S16: return PA_SAMPLE_S16LE;
    case SampleFormat::S32: return PA_SAMPLE_S32LE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
  }
  return PA_SAMPLE_FLOAT32LE;
}

std::size_t bytes_per_sample(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: case SampleFormat::S32: return 4;
    case SampleFormat::S16: return 2;
    case SampleFormat::U8: return 1;
  }
  return 4;
}

// The first non-empty of application id, process binary and application name; a stream with an
// empty id and binary "foo" gives "foo", and one with none of them gives an empty string.
std::string app_identity(const std::map<std::string, std::string>& props) {
  for (const char* key : {PA_PROP_APPLICATION_ID, PA_PROP_APPLICATION_PROCESS_BINARY, PA_PROP_APPLICATION_NAME})
    if (auto it = props.find(key); it != props.end() && !it->second.empty()) return it->second;
  return {};
}

// The whole value must be a positive number: "12x" stops after 2 of 3 characters and gives
// nullopt, as do "0" and "-5"; stoi throws on text or overflow, which also gives nullopt.
std::optional<int> stream_pid(const std::map<std::string, std::string>& props) {
  auto it = props.find(PA_PROP_APPLICATION_PROCESS_ID);
  if (it == props.end()) return std::nullopt;
  try {
    std::size_t used = 0;
    int pid = std::stoi(it->second, &used);
    if (used != it->second.size() || pid <= 0) return std::nullopt;
    return pid;
  } catch (...) {
    return std::nullopt;
  }
}

// ---- the shared connection ---------------------------------------------------------------------

Result<std::shared_ptr<Pulse>> Pulse::shared() {
  // Held across the connect, so two threads asking at once share one new connection rather than
  // making two.
  std::lock_guard lock(g_shared_mutex);
  if (g_shared && g_shared->alive()) return g_shared;
  std::shared_ptr<Pulse> fresh(new Pulse());
  // A connection that failed is destroyed on return, and its destructor stops and frees whatever
  // part was made.
  if (auto ok = fresh->connect(); !ok) return std::move(ok).take_error();
  g_shared = fresh;
  return fresh;
}

// Only forgets the shared connection; holders of the old shared_ptr keep using it until they let
// go.
void Pulse::reset_shared() {
  std::lock_guard lock(g_shared_mutex);
  g_shared.reset();
}

// The state callback is set before the loop starts, so no state change is missed, and the lock is
// taken only once the loop thread is running.
Result<void> Pulse::connect() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return fail("pulseaudio: cannot create the main loop");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quorvane");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, kAppIdentifier);
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kAppIdentifier);
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Quorvane", props);
  pa_proplist_free(props);
  if (!context_) return fail("pulseaudio: cannot create a context");
  pa_context_set_state_callback(context_, &Pulse::context_state, this);
  if (pa_threaded_mainloop_start(loop_) < 0) return fail("pulseaudio: cannot start the main loop");
  Lock lock(*this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0)
    return fail("pulseaudio: " + last_error());
  // Each state change signals from context_state; the wait ends on ready or on any failed or
  // terminated state.
  for (;;) {
    auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return fail("pulseaudio: " + last_error());
    pa_threaded_mainloop_wait(loop_);
  }
  // The callback is set before subscribing so no event is lost, and wait blocks until the server
  // has accepted the subscription; only sink input events are asked for.
  pa_context_set_subscribe_callback(context_, &Pulse::subscribed, this);
  wait(pa_context_subscribe(
      context_, PA_SUBSCRIPTION_MASK_SINK_INPUT,
      [](pa_context*, int, void* self) { static_cast<Pulse*>(self)->signal(); }, this));
  return {};
}

// The loop is stopped first, so no callback runs on its thread while the context is torn down, and
// the callbacks are cleared before disconnecting so none reaches this object mid-destruction.
Pulse::~Pulse() {
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

// Runs on the loop thread; keeps only the first cause of death.
void Pulse::context_state(pa_context* c, void* self) {
  auto* pulse = static_cast<Pulse*>(self);
  // Later calls on a dead context overwrite its error with "Bad state": the cause is kept here.
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && pulse->failure_.empty())
    pulse->failure_ = pa_strerror(pa_context_errno(c));
  // Wakes any thread blocked in connect, finish or await_ready so it can re-check the state.
  pulse->signal();
}

// Every sink input event, whatever its kind or index, calls every registered function on the loop
// thread.
void Pulse::subscribed(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
  for (auto& fn : static_cast<Pulse*>(self)->sink_input_watchers_) fn();
}

// Taken under the lock because subscribed iterates this list on the loop thread; functions are
// never removed.
void Pulse::on_sink_input_change(std::function<void()> fn) {
  Lock lock(*this);
  sink_input_watchers_.push_back(std::move(fn));
}

bool Pulse::alive() {
  Lock lock(*this);
  return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

// Caller holds the lock; a null operation, a request that could not be sent, returns at once, and
// the outcome is not checked.
void Pulse::wait(pa_operation* op) {
  if (!op) return;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  pa_operation_unref(op);
}

std::string Pulse::last_error() { return pa_strerror(pa_context_errno(context_)); }

// Like wait, but tells whether the query ended normally, so a cancelled or unsent request becomes
// a failure.
Result<void> Pulse::finish(pa_operation* op) {
  bool done = false;
  if (op) {
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
  }
  // Checked before done, so a query cut short by a lost connection reports the cause kept by
  // context_state rather than the later "Bad state".
  if (pa_context_get_state(context_) != PA_CONTEXT_READY) return fail(failure_.empty() ? last_error() : failure_);
  if (!done) return fail(last_error());
  return {};
}

std::uint32_t Pulse::client_index() {
  Lock lock(*this);
  return pa_context_get_index(context_);
}

std::uint32_t Pulse::protocol_version() {
  Lock lock(*this);
  return pa_context_get_server_protocol_version(context_);
}

namespace {

// Context for the server info callback; names stay empty when the server has no default.
struct ServerNames {
  Pulse* pulse;
  std::string sink, source;
};

Result<ServerNames> server_names(Pulse& p) {
  ServerNames names{&p, {}, {}};
  Pulse::Lock lock(p);
  QV_CHECK(p.finish(pa_context_get_server_info(
      p.context(),
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* n = static_cast<ServerNames*>(data);
        if (info) {
          if (info->default_sink_name) n->sink = info->default_sink_name;
          if (info->default_source_name) n->source = info->default_source_name;
        }
        n->pulse->signal();
      },
      &names)));
  return names;
}

}  // namespace

// Real inputs only, monitors excluded: the server's default source by name, else the first real
// one, else a failure. server_names takes and releases its own lock before this one.
Result<Device> Pulse::default_source() {
  QV_TRY(names, server_names(*this));
  struct Q {
    Pulse* pulse;
    std::vector<Device> real;
  } q{this, {}};
  Lock lock(*this);
  QV_CHECK(finish(pa_context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Q*>(data);
        // A source that monitors no sink is a real input.
        if (info && eol == 0 && info->monitor_of_sink == PA_INVALID_INDEX)
          q->real.push_back(Device{info->name, info->index, config_of(info->sample_spec), {}});
        q->pulse->signal();
      },
      &q)));
  for (auto& d : q.real)
    if (d.name == names.source) return d;
  if (!q.real.empty()) return q.real.front();
  return fail("no input device");
}

// Every sink, with its monitor source name or an empty string when it has none.
Result<std::vector<Device>> Pulse::sinks() {
  DeviceQuery q{this, {}, {}};
  Lock lock(*this);
  QV_CHECK(finish(pa_context_get_sink_info_list(
      context_,
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* q = static_cast<DeviceQuery*>(data);
        if (info && eol == 0)
          q->all.push_back(Device{info->name, info->index, config_of(info->sample_spec),
                                  info->monitor_source_name ? info->monitor_source_name : ""});
        q->pulse->signal();
      },
      &q)));
  return q.all;
}

// Fails when the default sink's name is not in the list, including when the server names no
// default.
Result<Device> Pulse::default_sink() {
  QV_TRY(names, server_names(*this));
  QV_TRY(all, sinks());
  for (auto& d : all)
    if (d.name == names.sink) return d;
  return fail("no default sink");
}

namespace {

struct StreamQuery {
  Pulse* pulse;
  std::vector<StreamInfo> out;
};

}  // namespace

// Each entry holds the sink it plays on as device, its client, whether it is corked and its
// properties.
Result<std::vector<StreamInfo>> Pulse::sink_inputs() {
  StreamQuery q{this, {}};
  Lock lock(*this);
  QV_CHECK(finish(pa_context_get_sink_input_info_list(
      context_,
      [](pa_context*, const pa_sink_input_info* info, int eol, void* data) {
        auto* q = static_cast<StreamQuery*>(data);
        if (info && eol == 0)
          q->out.push_back(StreamInfo{info->index, info->sink, info->client, info->corked != 0, read_props(info->proplist)});
        q->pulse->signal();
      },
      &q)));
  return q.out;
}

// Same shape as sink_inputs, with the source recorded from as device.
Result<std::vector<StreamInfo>> Pulse::source_outputs() {
  StreamQuery q{this, {}};
  Lock lock(*this);
  QV_CHECK(finish(pa_context_get_source_output_info_list(
      context_,
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto* q = static_cast<StreamQuery*>(data);
        if (info && eol == 0)
          q->out.push_back(StreamInfo{info->index, info->source, info->client, info->corked != 0, read_props(info->proplist)});
        q->pulse->signal();
      },
      &q)));
  return q.out;
}

// Indexes of the sources that record what a sink plays, so a recording of playback can be told
// from one of a real input.
Result<std::vector<std::uint32_t>> Pulse::monitor_sources() {
  struct Q {
    Pulse* pulse;
    std::vector<std::uint32_t> out;
  } q{this, {}};
  Lock lock(*this);
  QV_CHECK(finish(pa_context_get_source_info_list(
      context_,
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* q = static_cast<Q*>(data);
        if (info && eol == 0 && info->monitor_of_sink != PA_INVALID_INDEX) q->out.push_back(info->index);
        q->pulse->signal();
      },
      &q)));
  return q.out;
}

// ---- streams -----------------------------------------------------------------------------------

namespace {

// Owns one reference to its pa_stream; the server callbacks get a raw pointer to this object, so
// release must clear them before it goes away.
class PulseStream : public Stream {
 public:
  PulseStream(std::shared_ptr<Pulse> pulse, pa_stream* s) : pulse_(std::move(pulse)), stream_(s) {}
  // The lock keeps every callback off this object while it is released.
  ~PulseStream() override {
    Pulse::Lock lock(*pulse_);
    release();
  }
  // Lock held.
  void release() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_CREATING) {
      // The server is still making it and it cannot be disconnected yet: left alone it would
      // record on for the whole connection. It is disconnected as soon as it is made.
      pa_stream_set_state_callback(stream_, disconnect_when_made, nullptr);
      stream_ = nullptr;  // the callback holds our reference now
      return;
    }
    // A stream past creation can be disconnected now, so its state callback is cleared first and
    // it is disconnected and unreferenced.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }
  // Called on each state change of a stream left while still being made; once it leaves creating
  // it is disconnected if ready, and the reference passed over by release is dropped either way.
  static void disconnect_when_made(pa_stream* s, void*) {
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_CREATING) return;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (state == PA_STREAM_READY) pa_stream_disconnect(s);
    pa_stream_unref(s);
  }

  std::shared_ptr<Pulse> pulse_;
  pa_stream* stream_;
  InputCallbacks input;
  OutputCallbacks output;
  std::function<void()> ready;
  // Ensures a failure is reported once, to both callback sets.
  bool reported = false;
  // Bytes per frame, used to trim writes to whole frames.
  std::size_t frame_bytes = 4;
};

// The ready callback fires on ready; the signal wakes await_ready for every state change.
void stream_state(pa_stream* s, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  auto state = pa_stream_get_state(s);
  if (state == PA_STREAM_READY && self->ready) self->ready();
  if (state == PA_STREAM_FAILED && !self->reported) {
    self->reported = true;
    std::string text = pa_strerror(pa_context_errno(pa_stream_get_context(s)));
    if (self->input.error) self->input.error(text);
    if (self->output.error) self->output.error(text);
  }
  self->pulse_->signal();
}

// Drains all readable fragments in one call rather than only the announced byte count.
void stream_read(pa_stream* s, std::size_t, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  const void* bytes = nullptr;
  std::size_t n = 0;
  while (pa_stream_readable_size(s) > 0) {
    // A failed peek or an empty fragment ends the loop, leaving the rest for the next call.
    if (pa_stream_peek(s, &bytes, &n) < 0 || n == 0) break;
    if (bytes && self->input.data) self->input.data(bytes, n);  // a hole (no data) is skipped
    pa_stream_drop(s);
  }
}

// Fills in as many chunks as the server hands out. With 8-byte frames and n = 1002, the first
// buffer is trimmed to 1000 bytes, then n = 2 gives a zero-size buffer that is cancelled.
void stream_write(pa_stream* s, std::size_t n, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  while (n > 0) {
    void* buffer = nullptr;
    std::size_t size = n;
    if (pa_stream_begin_write(s, &buffer, &size) < 0 || !buffer) return;
    // A partial frame would shift every later sample.
    size -= size % self->frame_bytes;
    if (size == 0) {
      pa_stream_cancel_write(s);
      return;
    }
    self->output.fill(buffer, size);
    pa_stream_write(s, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
    // Keeps n from wrapping when the server took more than was asked.
    n = n > size ? n - size : 0;
  }
}

// Zero channels are sent as one, matching config_of.
pa_sample_spec spec_of(const DeviceConfig& c) {
  return pa_sample_spec{to_pulse(c.format), c.rate, static_cast<std::uint8_t>(c.channels ? c.channels : 1)};
}

// Waits (lock held) until the stream is ready or failed.
Result<void> await_ready(Pulse& p, pa_stream* s) {
  for (;;) {
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) return {};
    // Failed or terminated: the context's last error is returned.
    if (!PA_STREAM_IS_GOOD(state)) return fail(p.last_error());
    pa_threaded_mainloop_wait(p.loop());
  }
}

}  // namespace

// Caller holds the lock; returns once the connect request is sent, without waiting for ready, so a
// later failure arrives only through callbacks.error.
Result<std::unique_ptr<Stream>> record_locked(std::shared_ptr<Pulse> pulse, const RecordOptions& options,
                                              InputCallbacks callbacks, std::function<void()> ready) {
  auto spec = spec_of(options.config);
  if (!pa_sample_spec_valid(&spec)) return fail("invalid sample specification");
  pa_stream* s = pa_stream_new(pulse->context(), options.name.c_str(), &spec, nullptr);
  if (!s) return fail(pulse->last_error());
  auto self = std::make_unique<PulseStream>(pulse, s);
  self->input = std::move(callbacks);
  self->ready = std::move(ready);
  self->frame_bytes = pa_frame_size(&spec);
  // Limits the recording to one sink input played into this monitor; on failure the stream is
  // released with its callbacks not yet set.
  if (options.monitor_sink_input && pa_stream_set_monitor_stream(s, *options.monitor_sink_input) < 0) {
    std::string text = pulse->last_error();
    self->release();
    return fail(text);
  }
  pa_stream_set_state_callback(s, stream_state, self.get());
  pa_stream_set_read_callback(s, stream_read, self.get());
  pa_buffer_attr attr;
  // Every field set to all ones asks the server for its default; only the fragment size is chosen.
  // With fragment_ms 10, 48000 Hz mono float gives 480 frames, 1920 bytes.
  std::memset(&attr, 0xff, sizeof attr);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(options.fragment_ms * PA_USEC_PER_MSEC, &spec));
  // Ordinary recordings are kept from being moved to another source; a stream following one sink
  // input goes without that flag.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (options.monitor_sink_input) flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(s, options.source.empty() ? nullptr : options.source.c_str(), &attr, flags) < 0) {
    std::string text = pulse->last_error();
    self->release();
    return fail(text);
  }
  return std::unique_ptr<Stream>(std::move(self));
}

// Waits with the lock held until the stream is ready, so the caller gets a stream that already
// records or the failure itself.
Result<std::unique_ptr<Stream>> record(std::shared_ptr<Pulse> pulse, const RecordOptions& options,
                                       InputCallbacks callbacks) {
  Pulse::Lock lock(*pulse);
  // Failure before the stream is ready is the caller's answer, not a later stream error.
  auto error = std::move(callbacks.error);
  // Shared between the wrapped error callback and this function; errors stay silent until ready is
  // reached.
  auto failed_early = std::make_shared<bool>(true);
  callbacks.error = [error, failed_early](const std::string& text) {
    if (!*failed_early && error) error(text);
  };
  QV_TRY(stream, record_locked(pulse, options, std::move(callbacks)));
  auto* ps = static_cast<PulseStream*>(stream.get());
  // On failure the stream is released here; its destructor then finds nothing left to free.
  if (auto ok = await_ready(*pulse, ps->stream_); !ok) {
    ps->release();
    return std::move(ok).take_error();
  }
  *failed_early = false;
  return stream;
}

// Plays on the default sink as "read-aloud" with media role "a11y", waiting until ready; errors
// before that are returned rather than passed to callbacks.error.
Result<std::unique_ptr<Stream>> play(std::shared_ptr<Pulse> pulse, const DeviceConfig& config,
                                     OutputCallbacks callbacks, std::uint32_t latency_ms) {
  Pulse::Lock lock(*pulse);
  auto spec = spec_of(config);
  if (!pa_sample_spec_valid(&spec)) return fail("invalid sample specification");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "a11y");
  pa_stream* s = pa_stream_new_with_proplist(pulse->context(), "read-aloud", &spec, nullptr, props);
  pa_proplist_free(props);
  if (!s) return fail(pulse->last_error());
  auto self = std::make_unique<PulseStream>(pulse, s);
  auto error = std::move(callbacks.error);
  auto started = std::make_shared<bool>(false);
  callbacks.error = [error, started](const std::string& text) {
    if (*started && error) error(text);
  };
  self->output = std::move(callbacks);
  self->frame_bytes = pa_frame_size(&spec);
  pa_stream_set_state_callback(s, stream_state, self.get());
  pa_stream_set_write_callback(s, stream_write, self.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);
  // Target buffer length; latency_ms 50 at 48000 Hz stereo 16-bit gives 2400 frames, 9600 bytes.
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(latency_ms * PA_USEC_PER_MSEC, &spec));
  if (pa_stream_connect_playback(s, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
    std::string text = pulse->last_error();
    self->release();
    return fail(text);
  }
  if (auto ok = await_ready(*pulse, s); !ok) {
    self->release();
    return std::move(ok).take_error();
  }
  *started = true;
  return std::unique_ptr<Stream>(std::move(self));
}

}  // namespace quorvane::audio_io
