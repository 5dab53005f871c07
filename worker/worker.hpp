// One served desktop connection: the page's and desktop's messages in, the session's messages out.
#pragma once
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <map>
#include <memory>

#include "worker/desk.hpp"
#include "worker/recognizer.hpp"
#include "worker/voice.hpp"

namespace quorvane::speech_worker {

struct Settings {
  std::string api_key;   // the worker's own key of the speech service
  bool managed = false;  // keys are asked of the desktop process, one grant per stream
};

class Worker : public StreamOwner, public std::enable_shared_from_this<Worker> {
 public:
  Worker(asio::io_context& io, std::shared_ptr<Desk> desk, Settings settings);
  ~Worker() override;
  // Until the desktop connection ends.
  Task<void> serve();

  void emit(json message) override;
  Task<Result<Key>> key(std::string source) override;
  void release(std::string grant_id) override;
  std::string name(const std::string& label) override;

 private:
  struct PendingKey;
  void handle(const json& message);
  void reset(const json& message);
  void audio(const json& message);
  std::shared_ptr<Recognizer> stream_for(const std::string& source);
  void open_source(const std::string& source);
  void close_source(const std::string& source);
  void log_dropped(const std::string& source);
  void finish_diarization(const json& message);
  void key_answer(const json& message);
  void tts_enable();
  void synthesize(const json& message);
  void voice_embedding(const json& message);

  asio::io_context& io_;
  std::shared_ptr<Desk> desk_;
  Settings settings_;
  asio::ssl::context tls_;
  std::int64_t generation_ = 0;
  std::shared_ptr<std::atomic<std::int64_t>> voice_generation_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::string language_ = "auto";
  bool translate_ = true;
  std::optional<double> gate_db_;
  std::map<std::string, std::shared_ptr<Recognizer>> streams_;
  // Audio lines dropped per source while its key stays refused; one log line when that ends.
  std::map<std::string, std::size_t> dropped_;
  std::map<std::string, std::shared_ptr<PendingKey>> keys_;
  std::uint64_t next_request_ = 0;
  std::map<std::string, std::string> names_;
  std::optional<std::int64_t> tts_begun_;
  std::unique_ptr<Voice> voice_;
};

}  // namespace quorvane::speech_worker
