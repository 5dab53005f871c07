#include "worker/voice.hpp"

#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <variant>

#include "worker/common.hpp"

extern char** environ;

namespace quorvane::speech_worker {

namespace {

// The synthesizer process and the worker speak in native-endian 32-bit counts over two pipes:
//   process -> worker, once: the sample rate (> 0), or a failure (kNoStart, kNoVoice);
//   worker -> process, per text: its length in bytes, then the UTF-8 text;
//   process -> worker, per text: pieces (a count n > 0, then n 16-bit samples), then 0 when the text
//   is spoken, or kSynthFailed when espeak-ng refused it.
constexpr std::int32_t kNoStart = -1;
constexpr std::int32_t kNoVoice = -2;
constexpr std::int32_t kSynthFailed = -3;
constexpr std::uint32_t kMaxText = 1u << 20;
constexpr std::int32_t kMaxPiece = 1 << 20;

bool read_exact(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const void* data, std::size_t size) {
  const auto* at = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// In the synthesizer process: each piece goes straight to the worker.
int send_piece(short* wav, int count, espeak_EVENT*) {
  if (!wav || count <= 0) return 0;
  std::int32_t n = count;
  if (!write_exact(1, &n, sizeof n) || !write_exact(1, wav, sizeof(short) * static_cast<std::size_t>(count)))
    ::_exit(0);  // the worker has gone
  return 0;
}

// Only what a synthesizer needs of the worker's environment: never its keys or its launch token.
std::vector<std::string> synthesizer_environment() {
  std::vector<std::string> kept;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    for (std::string_view prefix : {"ESPEAK_DATA_PATH=", "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "LANG="})
      if (entry.starts_with(prefix)) kept.emplace_back(entry);
  }
  return kept;
}

// The next code point of `text` from `at` (moved past it); nothing for a malformed sequence (one
// byte is skipped).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) {
    ++at;
    return std::nullopt;
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return std::nullopt;
    }
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kShortest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return std::nullopt;
  }
  at += length;
  return c;
}

bool latin_letter(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7) ||
         (c >= 0x1E00 && c <= 0x1EFF);
}

bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool kept_sign(char32_t c) {
  return (c > 0x20 && c < 0x7F && c != U'`') ||  // ASCII punctuation; a grave accent after a sign breaks it
         (c >= 0x2010 && c <= 0x2027) ||         // dashes, quotation marks, bullets, ellipsis
         c == 0x20AB || c == 0x20AC;             // đồng and euro signs
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string speakable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int marks = -1;  // marks on the letter just kept (two at most: a Vietnamese vowel's and its tone); -1: no letter
  bool after_sign = false;  // the last character kept was punctuation
  for (std::size_t at = 0; at < text.size();) {
    auto c = next_code_point(text, at);
    bool mark = c && *c >= 0x300 && *c <= 0x36F;
    if (mark) {
      if (marks >= 0 && marks < 2) {
        append_utf8(out, *c);
        ++marks;
      }
      continue;
    }
    marks = -1;
    if (c && (latin_letter(*c) || digit(*c))) {
      append_utf8(out, *c);
      if (latin_letter(*c)) marks = 0;
      after_sign = false;
    } else if (c && kept_sign(*c) && !(*c == U'-' && after_sign)) {  // "(-a" and the like crash it
      append_utf8(out, *c);
      after_sign = true;
    } else {
      out += ' ';
      after_sign = false;
    }
  }
  return out;
}


// The worker's side of one synthesizer process. Used by the synthesis thread only (and by `load`
// before it hands it over).
class Synthesizer {
 public:
  enum class Outcome { spoken, refused, stopped, failed };

  ~Synthesizer() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // A running synthesizer with the Vietnamese voice set, or why there is none.
  static std::variant<std::unique_ptr<Synthesizer>, std::string> start() {
    auto s = std::unique_ptr<Synthesizer>(new Synthesizer);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::string("cannot start the synthesizer: ") + std::strerror(errno);
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return std::string("cannot start the synthesizer: ") + std::strerror(errno);
    }
    s->to_ = in[1];
    s->from_ = out[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // not the desktop connection, not the streams
    std::vector<std::string> env = synthesizer_environment();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "quorvane-worker";
    char mode[] = "--voice";
    char* argv[] = {name, mode, nullptr};
    int failed = ::posix_spawn(&s->pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (failed != 0) {
      s->pid_ = -1;
      return std::string("cannot start the synthesizer: ") + std::strerror(failed);
    }
    std::int32_t hello = 0;
    if (!read_exact(s->from_, &hello, sizeof hello)) return std::string("the synthesizer ended at its start");
    if (hello == kNoVoice) return std::string("espeak-ng has no Vietnamese voice");
    if (hello <= 0) return std::string("espeak-ng could not start");
    s->rate_ = hello;
    return s;
  }

  int rate() const { return rate_; }

  // Speaks `text`, handing each piece to `audio` until it answers false (stopped).
  Outcome speak(const std::string& text, const std::function<bool(std::vector<float>)>& audio) {
    std::size_t size = std::min<std::size_t>(text.size(), kMaxText);
    while (size > 0 && size < text.size() && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    auto length = static_cast<std::uint32_t>(size);
    if (!write_exact(to_, &length, sizeof length) || !write_exact(to_, text.data(), length)) return Outcome::failed;
    std::vector<std::int16_t> piece;
    for (;;) {
      std::int32_t n = 0;
      if (!read_exact(from_, &n, sizeof n)) return Outcome::failed;
      if (n == 0) return Outcome::spoken;
      if (n < 0) return Outcome::refused;
      if (n > kMaxPiece) return Outcome::failed;
      piece.resize(static_cast<std::size_t>(n));
      if (!read_exact(from_, piece.data(), piece.size() * sizeof(std::int16_t))) return Outcome::failed;
      std::vector<float> samples(piece.size());
      for (std::size_t i = 0; i < piece.size(); ++i) samples[i] = static_cast<float>(piece[i]) / 32768.0f;
      if (!audio(std::move(samples))) return Outcome::stopped;
    }
  }

  // How the process ended, for the log; it is reaped (and ended first if it still runs after 1 s).
  std::string ending() {
    if (pid_ <= 0) return "not running";
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 100 && done == 0; ++i) {
      done = ::waitpid(pid_, &status, WNOHANG);
      if (done == 0) ::usleep(10'000);
    }
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      done = ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (done <= 0) return "unknown";
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(WEXITSTATUS(status));
  }

 private:
  Synthesizer() = default;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  int rate_ = 0;
};

int run_synthesizer_process() {
  std::signal(SIGPIPE, SIG_IGN);
  // 200 ms pieces: small enough to start playing at once, large enough to keep lines few.
  int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, nullptr, 0);
  std::int32_t hello = rate > 0 ? rate : kNoStart;
  if (rate > 0) {
    espeak_SetSynthCallback(send_piece);
    if (espeak_SetVoiceByName("vi") != EE_OK) hello = kNoVoice;
  }
  if (!write_exact(1, &hello, sizeof hello) || hello <= 0) ::_exit(1);
  std::string text;
  for (;;) {
    std::uint32_t length = 0;
    if (!read_exact(0, &length, sizeof length) || length > kMaxText) ::_exit(0);  // the worker is done with us
    text.resize(length);
    if (!read_exact(0, text.data(), length)) ::_exit(0);
    espeak_ERROR result = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    std::int32_t end = result == EE_OK ? 0 : kSynthFailed;
    if (!write_exact(1, &end, sizeof end)) ::_exit(0);
  }
}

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
  auto started = Synthesizer::start();
  if (auto* failure = std::get_if<std::string>(&started)) return *failure;
  fresh_ = std::move(std::get<std::unique_ptr<Synthesizer>>(started));
  drop_ = false;
  rate_ = fresh_->rate();
  changed_.notify_all();
  return std::nullopt;
}

void Voice::unload() {
  {
    std::lock_guard lock(m_);
    jobs_.clear();
    fresh_.reset();
    drop_ = true;
    rate_ = 0;
  }
  changed_.notify_all();
}

void Voice::speak(Job job) {
  {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void Voice::run() {
  std::unique_ptr<Synthesizer> synthesizer;
  for (;;) {
    std::optional<Job> job;
    {
      std::unique_lock lock(m_);
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty() || fresh_ || drop_; });
      if (stopping_) return;
      if (drop_) synthesizer.reset();
      drop_ = false;
      if (fresh_) synthesizer = std::move(fresh_);
      if (!jobs_.empty()) {
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
    }
    if (!job) continue;
    int rate = rate_;
    if (rate <= 0) {
      sink_.end(*job, "the synthesizer is not loaded");
      continue;
    }
    if (!synthesizer) {
      auto started = Synthesizer::start();
      if (auto* failure = std::get_if<std::string>(&started)) {
        note("read-aloud: " + *failure);
        sink_.end(*job, *failure);
        continue;
      }
      synthesizer = std::move(std::get<std::unique_ptr<Synthesizer>>(started));
    }
    rate = synthesizer->rate();
    auto outcome = synthesizer->speak(speakable(job->text), [&](std::vector<float> samples) {
      if (!sink_.wanted(*job)) return false;
      sink_.audio(*job, std::move(samples), rate);
      return true;
    });
    switch (outcome) {
      case Synthesizer::Outcome::spoken:
        sink_.end(*job, std::nullopt);
        break;
      case Synthesizer::Outcome::refused:
        sink_.end(*job, std::string("espeak-ng failed"));
        break;
      case Synthesizer::Outcome::stopped:
        synthesizer.reset();  // the quickest way to drop the rest of a long text; the next starts anew
        sink_.end(*job, std::string("skipped"));
        break;
      case Synthesizer::Outcome::failed:
        note("read-aloud: the synthesizer ended (" + synthesizer->ending() + ")");
        synthesizer.reset();
        sink_.end(*job, std::string("the synthesizer failed"));
        break;
    }
  }
}

}  // namespace quorvane::speech_worker
