/*
 * Serves one desktop connection: `serve` reads JSON lines from the desk until it ends, and
 * `handle` routes each by its "type" to the stream, key, naming and read-aloud handlers, whose
 * answers go back through `emit`. One `Recognizer` per known source is kept in `streams_`;
 * `stream_for` makes a new one when it is missing or ended, and a reset or the connection's end
 * abandons them all. In managed mode, keys are asked of the desktop and awaited on a timer that
 * the answer cancels. Read-aloud runs on `Voice`'s own thread, so its sink posts every line back
 * onto the io_context and uses a shared atomic generation to recognise stale jobs.
 */
#include "worker/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "base/worker_line.hpp"

namespace quorvane::speech_worker {

namespace {

// How long `key` waits for the desktop's "soniox_key" answer before it fails with "no key answer".
constexpr auto kKeyWait = std::chrono::seconds(30);
// The recording controller gives up after 10 s; the answer always comes before that.
constexpr auto kDiarizationWait = std::chrono::seconds(6);

// Wall-clock seconds since the epoch, the same scale as an audio line's "captured_at", which falls
// back to this value.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An absent or non-string member reads as the empty string, so a malformed field counts as
// missing: a bad "type" matches no handler, and a bad "source" fails `known_source`.
std::string text_member(const json& m, const char* name) {
  auto found = m.find(name);
  return found != m.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool known_source(const std::string& source) { return source == "microphone" || source == "system"; }

json connected_message() {
  return json{{"type", "connected"}, {"tts_available", true}, {"voice_id_available", false}};
}
json diarization_message() {
  return json{{"type", "diarization_status"}, {"ready", true}, {"message", "Nhãn người nói do dịch vụ nhận dạng cung cấp"}};
}
json tts_status(const char* state) { return json{{"type", "tts_status"}, {"state", state}}; }
json key_request(const std::string& id, const std::string& source) {
  return json{{"type", "soniox_key_request"}, {"request_id", id}, {"source", source}};
}
json key_release(const std::string& grant_id) { return json{{"type", "soniox_key_release"}, {"grant_id", grant_id}}; }

}  // namespace

// The timer serves as a one-shot signal. `key` waits on it, and `key_answer` stores the answer and
// then cancels it. If the timer simply expires, `answer` stays empty.
struct Worker::PendingKey {
  explicit PendingKey(asio::io_context& io) : signal(io) {}
  std::optional<json> answer;
  asio::steady_timer signal;
};

Worker::Worker(asio::io_context& io, std::shared_ptr<Desk> desk, Settings settings)
    : io_(io), desk_(std::move(desk)), settings_(std::move(settings)), tls_(asio::ssl::context::tls_client) {
  tls_.set_default_verify_paths();
  tls_.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  Voice::Sink sink;
  // The sink runs on the synthesis thread, so it captures copies (the shared generation, the
  // io_context pointer, the desk) and never `this`. Each line is posted to `io_`, so the desk is
  // only written from the io thread.
  auto generation = voice_generation_;
  auto* io_ptr = &io_;
  auto out = desk_;
  // After a `reset` stores a new generation, an older job's next piece is refused, which makes
  // `Voice` stop it and report "skipped".
  sink.wanted = [generation](const Voice::Job& job) { return job.generation == generation->load(); };
  sink.audio = [io_ptr, out](const Voice::Job& job, std::vector<float> samples, int rate) {
    std::string pcm = worker::encode_samples(samples.data(), samples.size());
    json line = {{"type", "tts_audio"}, {"id", job.id}, {"generation", job.generation}, {"pcm", std::move(pcm)},
                 {"sample_rate", rate}};
    asio::post(*io_ptr, [out, line = std::move(line)] { out->send(line); });
  };
  sink.end = [io_ptr, out](const Voice::Job& job, std::optional<std::string> error) {
    json line;
    // The "skipped" error from `Voice`'s stopped outcome becomes "tts_skipped". Any other error
    // becomes "tts_error" carrying its text.
    if (!error) line = {{"type", "tts_end"}, {"id", job.id}, {"generation", job.generation}};
    else if (*error == "skipped") line = {{"type", "tts_skipped"}, {"id", job.id}};
    else line = {{"type", "tts_error"}, {"id", job.id}, {"message", *error}};
    asio::post(*io_ptr, [out, line = std::move(line)] { out->send(line); });
  };
  voice_ = std::make_unique<Voice>(std::move(sink));
}

Worker::~Worker() = default;

void Worker::emit(json message) { desk_->send(message); }

Task<void> Worker::serve() {
  // Keeps the Worker alive across every `co_await` of this coroutine.
  auto self = shared_from_this();
  emit(connected_message());
  emit(diarization_message());
  emit(tts_status("off"));
  while (auto line = co_await desk_->read_line()) {
    // Parsing with exceptions off yields a non-object for bad input, so an unparseable line is
    // ignored.
    json message = json::parse(*line, nullptr, false);
    if (message.is_object()) handle(message);
  }
  note("the desktop connection ended");
  // Once the connection is gone, each pending key timer is cancelled, so any waiting `key`
  // coroutine resumes with no answer and fails.
  for (auto& [source, stream] : streams_) stream->abandon();
  streams_.clear();
  while (!dropped_.empty()) log_dropped(dropped_.begin()->first);
  for (auto& [id, pending] : keys_) pending->signal.cancel();
}

void Worker::handle(const json& m) {
  std::string type = text_member(m, "type");
  if (type == "audio") audio(m);
  else if (type == "reset") reset(m);
  else if (type == "open_source") open_source(text_member(m, "source"));
  else if (type == "close_source") close_source(text_member(m, "source"));
  else if (type == "mic_gate") {
    auto threshold = m.value("threshold_db", json());
    // A missing or non-numeric threshold clears the microphone gate.
    gate_db_ = threshold.is_number() ? std::optional<double>(threshold.get<double>()) : std::nullopt;
  } else if (type == "finish_diarization") finish_diarization(m);
  else if (type == "soniox_key") key_answer(m);
  else if (type == "speaker_set_name") names_[text_member(m, "speaker")] = text_member(m, "name");
  else if (type == "voice_embed" || type == "voice_from_speaker") voice_embedding(m);
  else if (type == "tts_enable") tts_enable();
  else if (type == "tts_disable") {
    voice_->unload();
    emit(tts_status("off"));
  } else if (type == "synthesize") synthesize(m);
  // "voice_setup" and anything unknown: nothing to do without a speaker-identification model.
}

void Worker::reset(const json& m) {
  auto generation = m.value("generation", json());
  // A missing or non-integer generation becomes 0. It is also stored in the shared atomic so the
  // sink stops audio from earlier generations.
  generation_ = generation.is_number_integer() ? generation.get<std::int64_t>() : 0;
  voice_generation_->store(generation_);
  std::string language = text_member(m, "language");
  language_ = language.empty() ? "auto" : language;
  // Vietnamese speech needs no translation into Vietnamese.
  translate_ = language_ != "vi";
  for (auto& [source, stream] : streams_) stream->abandon();
  streams_.clear();
  while (!dropped_.empty()) log_dropped(dropped_.begin()->first);
  // Cleared so that the next accepted `synthesize` emits "tts_begin" for the new generation.
  tts_begun_.reset();
  emit(json{{"type", "translation_mode"}, {"generation", generation_}, {"live", translate_}});
}

std::shared_ptr<Recognizer> Worker::stream_for(const std::string& source) {
  auto& slot = streams_[source];
  // The new recognizer takes the current generation, language and translation setting. A live one
  // keeps whatever settings it was made with.
  if (!slot || slot->ended()) {
    slot = std::make_shared<Recognizer>(io_, tls_, *this, generation_, source, language_, translate_);
    slot->start();
  }
  return slot;
}

void Worker::open_source(const std::string& source) {
  if (!known_source(source)) return;
  // Logs and clears the count of audio lines dropped while the old stream's key was refused.
  log_dropped(source);
  stream_for(source);
}

void Worker::close_source(const std::string& source) {
  auto found = streams_.find(source);
  if (found == streams_.end()) return;
  found->second->close();
  // A refused source stays stopped until it is opened again.
  if (!found->second->refused()) streams_.erase(found);
}

void Worker::log_dropped(const std::string& source) {
  auto found = dropped_.find(source);
  if (found == dropped_.end()) return;
  note("dropped " + std::to_string(found->second) + " audio lines of " + source + " while its key was refused");
  dropped_.erase(found);
}

void Worker::audio(const json& m) {
  std::string source = text_member(m, "source");
  if (!known_source(source)) return;
  // A refused key is not asked for again on every block: the desktop starts the source anew
  // (open_source, or reset for a new session) once the account can pay for it.
  if (auto current = streams_.find(source); current != streams_.end() && current->second->refused()) {
    ++dropped_[source];
    return;
  }
  auto samples = worker::decode_samples(text_member(m, "pcm"));
  if (!samples) return;
  auto at = m.value("captured_at", json());
  // Without a numeric "captured_at", the time of arrival is used.
  double captured_at = at.is_number() ? at.get<double>() : now_seconds();
  // The gate applies to the microphone only.
  auto gate = source == "microphone" ? gate_db_ : std::nullopt;
  stream_for(source)->push(*samples, captured_at, gate);
}

void Worker::finish_diarization(const json& m) {
  struct Finish {
    std::string id;
    int left = 0;
    bool answered = false;
    std::shared_ptr<Desk> desk;
    asio::steady_timer limit;
    void answer() {
      if (answered) return;
      answered = true;
      limit.cancel();
      desk->send(json{{"type", "diarization_finished"}, {"id", id}});
    }
  };
  // The state is shared by every finalize callback and by the timer. `left` counts the streams
  // that have not ended, and `answer` sends only once: whichever comes first, the last finalize or
  // the 6 s limit, decides.
  auto finish = std::make_shared<Finish>(Finish{text_member(m, "id"), 0, false, desk_, asio::steady_timer(io_)});
  for (auto& [source, stream] : streams_) {
    if (stream->ended()) continue;
    ++finish->left;
    stream->finalize([finish] {
      if (--finish->left == 0) finish->answer();
    });
  }
  // With no live stream there is nothing to wait for, so the answer goes out at once.
  if (finish->left == 0) {
    finish->answer();
    return;
  }
  finish->limit.expires_after(kDiarizationWait);
  finish->limit.async_wait([finish](boost::system::error_code error) {
    // When `answer` already ran, it cancelled the timer, so the callback sees operation_aborted
    // and sends nothing.
    if (!error) finish->answer();
  });
}

Task<Result<Key>> Worker::key(std::string source) {
  auto self = shared_from_this();
  // Unmanaged mode uses the worker's own key, with no grant to release.
  if (!settings_.managed) co_return Key{settings_.api_key, std::nullopt};
  std::string id = "key-" + std::to_string(++next_request_);
  auto pending = std::make_shared<PendingKey>(io_);
  keys_[id] = pending;
  emit(key_request(id, source));
  pending->signal.expires_after(kKeyWait);
  boost::system::error_code ignored;
  // The error is deliberately ignored. Cancellation (an answer arrived, or the connection ended)
  // and expiry both resume here, and only the presence of `answer` decides the outcome.
  co_await pending->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  keys_.erase(id);
  if (!pending->answer) co_return fail("no key answer");
  const json& answer = *pending->answer;
  // An "error" of any JSON type fails the key; a non-string error is reported as its dump.
  if (auto error = answer.find("error"); error != answer.end())
    co_return fail(error->is_string() ? error->get<std::string>() : error->dump());
  std::string api_key = text_member(answer, "api_key");
  if (api_key.empty()) co_return fail("speech_unavailable");
  Key key{api_key, std::nullopt};
  if (auto grant = answer.find("grant_id"); grant != answer.end() && grant->is_string()) key.grant_id = grant->get<std::string>();
  co_return key;
}

void Worker::key_answer(const json& m) {
  auto found = keys_.find(text_member(m, "request_id"));
  if (found == keys_.end()) {
    // Nobody waits for it any more: hand its minutes back.
    if (auto grant = m.find("grant_id"); grant != m.end() && grant->is_string()) release(grant->get<std::string>());
    return;
  }
  found->second->answer = m;
  found->second->signal.cancel();
}

void Worker::release(std::string grant_id) { emit(key_release(grant_id)); }

std::string Worker::name(const std::string& label) {
  auto found = names_.find(label);
  // A name set to the empty string counts as unset, and the service's label is shown instead.
  return found != names_.end() && !found->second.empty() ? found->second : label;
}

void Worker::voice_embedding(const json& m) {
  emit(json{{"type", "voice_embedding"}, {"id", text_member(m, "id")}, {"embedding", json::array()}, {"seconds", 0},
            {"error", "model_missing"}});
}

void Worker::tts_enable() {
  emit(tts_status("loading"));
  // Runs on the io thread and blocks it until the synthesizer process answers its start. When the
  // voice is already loaded, `load` returns at once.
  auto failed = voice_->load();
  if (failed) note("read-aloud unavailable: " + *failed);
  emit(tts_status(failed ? "error" : "ready"));
}

void Worker::synthesize(const json& m) {
  std::string id = text_member(m, "id");
  auto generation = m.value("generation", json());
  // A missing generation means the current one.
  std::int64_t g = generation.is_number_integer() ? generation.get<std::int64_t>() : generation_;
  std::string text = text_member(m, "text");
  // The request is skipped when read-aloud is not loaded, the generation is stale, or the text is
  // only whitespace.
  if (!voice_->loaded() || g != generation_ || text.find_first_not_of(" \t\r\n") == std::string::npos) {
    emit(json{{"type", "tts_skipped"}, {"id", id}});
    return;
  }
  // "tts_begin" goes out once per generation, before that generation's first accepted job.
  if (tts_begun_ != g) {
    tts_begun_ = g;
    emit(json{{"type", "tts_begin"}, {"generation", g}});
  }
  voice_->speak(Voice::Job{id, g, text});
}

}  // namespace quorvane::speech_worker
