#include "audio_io/loopback.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvane::loopback {

namespace {

// The oldest protocol that lets a record stream follow one sink input.
constexpr std::uint32_t kMonitorStreamProtocol = 13;
constexpr int kFailuresBeforeError = 3;
constexpr pa_usec_t kMixTick = 10 * PA_USEC_PER_MSEC;
constexpr std::uint64_t kJitterMs = 30;

std::mutex g_excluded_mutex;
std::vector<std::string> g_excluded;

std::mutex g_live_mutex;  // lock order: this, then g_excluded_mutex, then a main loop lock
std::vector<std::weak_ptr<LoopbackDevice::Tap>> g_live;

std::mutex g_wake_mutex;
std::condition_variable g_wake;
bool g_woken = false;     // guarded by g_wake_mutex
bool g_stopping = false;  // guarded by g_wake_mutex
std::atomic<unsigned> g_interval_ms{1000};
std::mutex g_watcher_mutex;  // starting and stopping the watcher
std::thread g_watcher;
std::once_flag g_stop_at_exit;
std::mutex g_registered_mutex;
std::weak_ptr<audio_io::Pulse> g_registered;

void wake_watcher() {
  {
    std::lock_guard lock(g_wake_mutex);
    g_woken = true;
  }
  g_wake.notify_all();
}

void watch() {
  pthread_setname_np(pthread_self(), "loopback-watch");
  for (;;) {
    {
      std::unique_lock lock(g_wake_mutex);
      g_wake.wait_for(lock, std::chrono::milliseconds(g_interval_ms.load()), [] { return g_woken || g_stopping; });
      if (g_stopping) return;
      g_woken = false;
    }
    refresh_taps();
  }
}

void watch_taps() {
  // The watcher waits on this file's condition variable, so it must be gone before the statics are:
  // the shut-down stops it, and so does the end of the process when nothing else did.
  std::call_once(g_stop_at_exit, [] { std::atexit(stop_watcher); });
  std::lock_guard lock(g_watcher_mutex);
  if (g_watcher.joinable()) return;
  {
    std::lock_guard wake(g_wake_mutex);
    g_stopping = false;
  }
  try {
    g_watcher = std::thread(watch);
  } catch (...) {
    // Without the watcher, loopbacks follow changes only when the excluded list is set.
  }
}

void follow_stream_changes(const std::shared_ptr<audio_io::Pulse>& pulse) {
  std::lock_guard lock(g_registered_mutex);
  if (g_registered.lock() == pulse) return;
  g_registered = pulse;
  pulse->on_sink_input_change(wake_watcher);
}

}  // namespace

struct LoopbackDevice::Tap {
  struct Member {
    std::uint32_t index = PA_INVALID_INDEX;  // the sink input it follows
    std::uint32_t sink = PA_INVALID_INDEX;   // the sink whose monitor it records
    std::unique_ptr<audio_io::Stream> stream;
    std::vector<float> fifo;
    // Where fifo[0] belongs on the mix timeline; set when the first samples arrive.
    std::optional<std::uint64_t> position;
    bool heard = false;  // samples arrived: the stream was attached
    bool failed = false;
    std::string failure;
  };
  // Failures to attach to one stream while it stays on one sink.
  struct Failures {
    std::uint32_t sink = PA_INVALID_INDEX;
    int count = 0;
  };

  std::shared_ptr<audio_io::Pulse> pulse;
  std::uint32_t rate = 48000;
  audio_io::InputCallbacks out;
  pa_time_event* timer = nullptr;
  pa_usec_t start = 0;
  std::uint64_t emitted = 0;
  std::vector<float> mix;
  // Everything below is touched with the main loop lock held.
  std::map<std::uint32_t, std::unique_ptr<Member>> members;
  std::map<std::uint32_t, Failures> failures;
  // One low-latency recording of each sink's monitor, its samples ignored: it keeps the sink
  // rendering in small steps, so a newly followed stream is heard at once rather than after the
  // seconds the sink had already rendered ahead.
  std::map<std::string, std::unique_ptr<audio_io::Stream>> anchors;
  bool reported = false;

  // Main loop thread: one tick of the mix clock. Each stream's samples are placed on the mix
  // timeline a little after their arrival (the jitter allowance), so streams that deliver in bursts
  // play continuously; one that falls behind leaves a gap, one that runs ahead loses its oldest part.
  void tick(pa_usec_t now) {
    std::uint64_t due_total = static_cast<std::uint64_t>((now - start) * static_cast<double>(rate) / PA_USEC_PER_SEC);
    if (due_total <= emitted) return;
    const std::uint64_t from = emitted, to = due_total;
    mix.assign(static_cast<std::size_t>(to - from), 0.0f);
    const std::size_t bound = rate / 4;
    for (auto& [index, m] : members) {
      if (!m->position) continue;
      std::uint64_t& pos = *m->position;
      if (pos < from) {  // fell behind: what was late is skipped
        std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(from - pos, m->fifo.size()));
        m->fifo.erase(m->fifo.begin(), m->fifo.begin() + static_cast<std::ptrdiff_t>(skip));
        pos = from;
      }
      if (pos < to) {
        std::size_t offset = static_cast<std::size_t>(pos - from);
        std::size_t n = std::min<std::size_t>(m->fifo.size(), static_cast<std::size_t>(to - pos));
        for (std::size_t i = 0; i < n; ++i) mix[offset + i] += m->fifo[i];
        m->fifo.erase(m->fifo.begin(), m->fifo.begin() + static_cast<std::ptrdiff_t>(n));
        pos += n;
        if (m->fifo.empty()) pos = std::max(pos, to);
      }
      if (m->fifo.size() > bound) {
        std::size_t excess = m->fifo.size() - bound;
        m->fifo.erase(m->fifo.begin(), m->fifo.begin() + static_cast<std::ptrdiff_t>(excess));
        pos += excess;
      }
    }
    for (float& x : mix) x = std::clamp(x, -1.0f, 1.0f);
    emitted = due_total;
    if (out.data) out.data(mix.data(), mix.size() * sizeof(float));
  }

  // Main loop thread: samples of one stream.
  void arrive(Member& m, const float* f, std::size_t n) {
    if (!m.heard) {
      m.heard = true;
      failures.erase(m.index);
    }
    if (!m.position) m.position = emitted + jitter();
    m.fifo.insert(m.fifo.end(), f, f + n);
  }
  std::uint64_t jitter() const { return rate * kJitterMs / 1000; }

  static void on_timer(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* data) {
    auto* tap = static_cast<Tap*>(data);
    // A connection that went away ends system audio as a lost microphone ends: with the error,
    // never with a clock that goes on delivering silence.
    if (!tap->connection_alive()) return;
    pa_usec_t now = pa_rtclock_now();
    tap->tick(now);
    pa_context_rttime_restart(tap->pulse->context(), e, now + kMixTick);
  }

  // Main loop lock held.
  bool connection_alive() {
    pa_context* c = pulse->context();
    if (pa_context_get_state(c) == PA_CONTEXT_READY) return true;
    report(pulse->failure().empty() ? pa_strerror(pa_context_errno(c)) : pulse->failure());
    return false;
  }

  void report(const std::string& text) {
    if (reported) return;
    reported = true;
    if (out.error) out.error(text);
  }

  // Refresh thread, no main loop lock held: brings the members in line with what plays now.
  void reconcile(const std::vector<std::string>& excluded) {
    auto inputs = pulse->sink_inputs();
    auto sinks = pulse->sinks();
    if (!inputs || !sinks) {
      // A dead connection answers nothing: that is the end of system audio, not "nothing plays".
      audio_io::Pulse::Lock lock(*pulse);
      connection_alive();
      return;
    }
    std::uint32_t own_client = pulse->client_index();
    int own_pid = static_cast<int>(::getpid());
    std::map<std::uint32_t, const audio_io::StreamInfo*> desired;
    for (auto& in : *inputs)
      if (wanted(in, own_client, own_pid, excluded)) desired[in.index] = &in;
    audio_io::Pulse::Lock lock(*pulse);
    for (auto it = members.begin(); it != members.end();) {
      auto want = desired.find(it->first);
      Member& m = *it->second;
      bool keep = want != desired.end() && !m.failed;
      if (want != desired.end()) {
        // Moving a stream to another sink kills its monitor: it is followed to the new sink, and
        // only a stream that stays where it is and cannot be attached to counts as failing.
        std::uint32_t now_on = want->second->device;
        if (now_on != m.sink) keep = false;
        else if (m.failed && !m.heard) note_failure(it->first, now_on, m.failure);
      }
      it = keep ? std::next(it) : members.erase(it);
    }
    for (auto it = failures.begin(); it != failures.end();)
      it = desired.count(it->first) ? std::next(it) : failures.erase(it);
    for (auto& sink : *sinks)
      if (!sink.monitor_source.empty()) anchor(sink.monitor_source);
    for (auto& [index, info] : desired) {
      if (members.count(index)) continue;
      auto sink = std::find_if(sinks->begin(), sinks->end(), [&](auto& d) { return d.index == info->device; });
      if (sink == sinks->end() || sink->monitor_source.empty()) continue;  // moved meanwhile
      add_member(index, sink->index, sink->monitor_source, audio_io::app_identity(info->props));
    }
  }

  // Main loop lock held.
  void anchor(const std::string& monitor) {
    if (anchors.count(monitor)) return;
    audio_io::RecordOptions options;
    options.source = monitor;
    options.config = audio_io::DeviceConfig{rate, 1, audio_io::SampleFormat::F32, "F32"};
    options.name = "system audio pace";
    audio_io::InputCallbacks cb;
    cb.data = [](const void*, std::size_t) {};
    cb.error = [](const std::string&) { wake_watcher(); };
    if (auto stream = audio_io::record_locked(pulse, options, std::move(cb))) anchors[monitor] = std::move(*stream);
  }

  void note_failure(std::uint32_t index, std::uint32_t sink, const std::string& text) {
    Failures& f = failures[index];
    if (f.sink != sink) f = Failures{sink, 0};
    if (++f.count >= kFailuresBeforeError) report("cannot record the sound of one application on its own: " + text);
  }

  // Main loop lock held.
  void add_member(std::uint32_t index, std::uint32_t sink, const std::string& monitor, const std::string& app) {
    auto member = std::make_unique<Member>();
    member->index = index;
    member->sink = sink;
    Member* raw = member.get();
    audio_io::RecordOptions options;
    options.source = monitor;
    options.config = audio_io::DeviceConfig{rate, 1, audio_io::SampleFormat::F32, "F32"};
    options.monitor_sink_input = index;
    options.name = "system audio: " + app;
    audio_io::InputCallbacks cb;
    cb.data = [this, raw](const void* data, std::size_t bytes) {
      arrive(*raw, static_cast<const float*>(data), bytes / sizeof(float));
    };
    cb.error = [raw](const std::string& text) {
      raw->failed = true;
      raw->failure = text;
      wake_watcher();
    };
    auto stream = audio_io::record_locked(pulse, options, std::move(cb));
    if (!stream) {
      note_failure(index, sink, stream.error());
      return;
    }
    member->stream = std::move(*stream);
    members[index] = std::move(member);
  }
};

bool is_excluded(const std::string& app_id, const std::vector<std::string>& excluded) {
  if (app_id.empty()) return false;
  for (auto& id : excluded) {
    if (id.empty()) continue;
    if (app_id == id) return true;
    if (app_id.size() > id.size() && app_id.compare(0, id.size(), id) == 0 && app_id[id.size()] == '.') return true;
  }
  return false;
}

bool wanted(const audio_io::StreamInfo& input, std::uint32_t own_client, int own_pid,
            const std::vector<std::string>& excluded) {
  if (input.client != PA_INVALID_INDEX && input.client == own_client) return false;
  if (auto pid = audio_io::stream_pid(input.props); pid && *pid == own_pid) return false;
  return !is_excluded(audio_io::app_identity(input.props), excluded);
}

std::vector<std::string> excluded_apps() {
  std::lock_guard lock(g_excluded_mutex);
  return g_excluded;
}

void set_excluded_apps(std::vector<std::string> apps) {
  {
    std::lock_guard lock(g_excluded_mutex);
    g_excluded = std::move(apps);
  }
  refresh_taps();
}

void refresh_taps() {
  std::lock_guard lock(g_live_mutex);
  g_live.erase(std::remove_if(g_live.begin(), g_live.end(), [](auto& w) { return w.expired(); }), g_live.end());
  if (g_live.empty()) return;
  auto excluded = excluded_apps();
  for (auto& weak : g_live)
    if (auto tap = weak.lock()) tap->reconcile(excluded);
}

void set_refresh_interval_ms(unsigned ms) { g_interval_ms = ms ? ms : 1; }

void stop_watcher() {
  std::lock_guard lock(g_watcher_mutex);
  if (!g_watcher.joinable()) return;
  if (g_watcher.get_id() == std::this_thread::get_id()) {  // the process ends from inside a refresh
    g_watcher.detach();
    return;
  }
  {
    std::lock_guard wake(g_wake_mutex);
    g_stopping = true;
  }
  g_wake.notify_all();
  g_watcher.join();
}

Result<audio_io::DeviceConfig> output_config() {
  QV_TRY(pulse, audio_io::Pulse::shared());
  QV_TRY(sink, pulse->default_sink());
  if (sink.monitor_source.empty()) return fail("the output device has no monitor source");
  return sink.config;
}

Result<std::unique_ptr<LoopbackDevice>> LoopbackDevice::open(std::uint32_t rate, audio_io::InputCallbacks callbacks) {
  QV_TRY(pulse, audio_io::Pulse::shared());
  if (auto version = pulse->protocol_version(); version < kMonitorStreamProtocol)
    return fail("this sound server cannot record one application's stream on its own (protocol " +
                std::to_string(version) + ")");
  auto tap = std::make_shared<Tap>();
  tap->pulse = pulse;
  tap->rate = rate ? rate : 48000;
  tap->out = std::move(callbacks);
  tap->mix.reserve(tap->rate);
  {
    std::lock_guard lock(g_live_mutex);
    tap->reconcile(excluded_apps());
    audio_io::Pulse::Lock pa(*pulse);
    tap->start = pa_rtclock_now();
    tap->timer = pa_context_rttime_new(pulse->context(), tap->start + kMixTick, &Tap::on_timer, tap.get());
    if (!tap->timer) return fail("cannot start the system-audio clock");
    g_live.push_back(tap);
  }
  follow_stream_changes(pulse);
  watch_taps();
  return std::unique_ptr<LoopbackDevice>(new LoopbackDevice(tap));
}

LoopbackDevice::~LoopbackDevice() {
  std::lock_guard lock(g_live_mutex);
  g_live.erase(std::remove_if(g_live.begin(), g_live.end(),
                              [&](auto& w) { return w.expired() || w.lock() == tap_; }),
               g_live.end());
  audio_io::Pulse::Lock pa(*tap_->pulse);
  if (tap_->timer) pa_threaded_mainloop_get_api(tap_->pulse->loop())->time_free(tap_->timer);
  tap_->timer = nullptr;
  tap_->members.clear();
  tap_->anchors.clear();
  tap_->out = {};
}

std::uint32_t LoopbackDevice::rate() const { return tap_->rate; }

std::vector<AudioProcess> audio_processes() {
  std::vector<AudioProcess> out;
  auto pulse = audio_io::Pulse::shared();
  if (!pulse) return out;
  auto add = [&](const audio_io::StreamInfo& s, bool output) {
    AudioProcess p;
    p.bundle_id = audio_io::app_identity(s.props);
    if (auto it = s.props.find(PA_PROP_APPLICATION_NAME); it != s.props.end()) p.name = it->second;
    p.pid = audio_io::stream_pid(s.props).value_or(0);
    auto same = std::find_if(out.begin(), out.end(), [&](auto& q) { return q.bundle_id == p.bundle_id && q.pid == p.pid; });
    AudioProcess& target = same == out.end() ? out.emplace_back(p) : *same;
    if (output) target.running_output = target.running_output || !s.corked;
    else target.running_input = target.running_input || !s.corked;
  };
  if (auto inputs = (*pulse)->sink_inputs())
    for (auto& s : *inputs) add(s, true);
  auto monitors = (*pulse)->monitor_sources();
  if (auto outputs = (*pulse)->source_outputs())
    for (auto& s : *outputs) {
      // Recording what a sink plays is not using the microphone.
      if (monitors && std::count(monitors->begin(), monitors->end(), s.device)) continue;
      add(s, false);
    }
  return out;
}

}  // namespace quorvane::loopback
