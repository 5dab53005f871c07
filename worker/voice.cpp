#include "worker/voice.hpp"

#include <espeak-ng/speak_lib.h>

namespace quorvane::speech_worker {

namespace {

// espeak-ng hands its audio to one global callback; the job being spoken is passed as user data.
struct Speaking {
  const Voice::Job* job;
  const Voice::Sink* sink;
  int rate;
  bool skipped = false;
};

int on_audio(short* wav, int count, espeak_EVENT* events) {
  auto* speaking = static_cast<Speaking*>(events ? events->user_data : nullptr);
  if (!speaking) return 0;
  if (!speaking->sink->wanted(*speaking->job)) {
    speaking->skipped = true;
    return 1;  // stop this synthesis
  }
  if (wav && count > 0) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) samples[i] = static_cast<float>(wav[i]) / 32768.0f;
    speaking->sink->audio(*speaking->job, std::move(samples), speaking->rate);
  }
  return 0;
}

}  // namespace

Voice::Voice(Sink sink) : sink_(std::move(sink)) { thread_ = std::thread([this] { run(); }); }

Voice::~Voice() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<std::string> Voice::load() {
  std::lock_guard lock(m_);
  if (rate_ > 0) return std::nullopt;
  // espeak-ng is set up once and never again: a second set-up could meet a synthesis still running
  // on the voice thread.
  if (initialized_ == 0) {
    // 200 ms pieces: small enough to start playing at once, large enough to keep lines few.
    int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, 0);
    if (rate <= 0) return "espeak-ng could not start";
    espeak_SetSynthCallback(on_audio);
    if (espeak_SetVoiceByName("vi") != EE_OK) return "espeak-ng has no Vietnamese voice";
    initialized_ = rate;
  }
  rate_ = initialized_;
  return std::nullopt;
}

void Voice::unload() {
  std::lock_guard lock(m_);
  jobs_.clear();
  rate_ = 0;  // espeak-ng stays initialised; loading again is then cheap
}

void Voice::speak(Job job) {
  {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Voice::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m_);
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    int rate = rate_;
    if (rate <= 0) {
      sink_.end(job, "the synthesizer is not loaded");
      continue;
    }
    Speaking speaking{&job, &sink_, rate};
    espeak_ERROR result = espeak_Synth(job.text.c_str(), job.text.size() + 1, 0, POS_CHARACTER, 0,
                                       espeakCHARS_UTF8, nullptr, &speaking);
    if (speaking.skipped) sink_.end(job, std::string("skipped"));
    else if (result != EE_OK) sink_.end(job, std::string("espeak-ng failed"));
    else sink_.end(job, std::nullopt);
  }
}

}  // namespace quorvane::speech_worker
