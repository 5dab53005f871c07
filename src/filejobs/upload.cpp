// The streamed upload. Each attempt runs its own libcurl handle on the blocking pool, fed by a read
// callback, so no more than one 256 KiB chunk of the file is in memory and neither the GTK main
// thread nor a runtime thread waits on the network. A cancel flags the attempt and wakes its poll.
#include "src/filejobs/upload.hpp"

#include <curl/curl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "src/filejobs/audio_file.hpp"
#include "src/filejobs/file_job.hpp"

#ifndef QUORVANE_UPLOAD_BASE
#define QUORVANE_UPLOAD_BASE ""
#endif

namespace quorvane::file_job {

namespace {

std::mutex& config_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
UploadConfig& config_value() {
  static UploadConfig& value = *new UploadConfig{QUORVANE_UPLOAD_BASE};
  return value;
}

std::string trimmed_base(std::string base) {
  while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.pop_back();
  return base;
}

std::string system_error(int code) { return std::strerror(code); }

std::optional<std::string> text_member(const json& value, const char* name) {
  if (!value.is_object()) return std::nullopt;
  auto found = value.find(name);
  if (found == value.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// ---- running uploads, by job ----------------------------------------------------------------

struct Control {
  std::mutex m;
  bool ended = false;
  CURLM* multi = nullptr;  // set while an attempt polls

  bool is_ended() {
    std::lock_guard lock(m);
    return ended;
  }
};

std::mutex& running_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::multimap<std::string, std::shared_ptr<Control>>& running() {
  static auto& map = *new std::multimap<std::string, std::shared_ptr<Control>>;
  return map;
}

class Registration {
 public:
  explicit Registration(std::string job_id) : job_id_(std::move(job_id)), control_(std::make_shared<Control>()) {
    std::lock_guard lock(running_lock());
    running().emplace(job_id_, control_);
  }
  ~Registration() {
    std::lock_guard lock(running_lock());
    auto [from, to] = running().equal_range(job_id_);
    for (auto it = from; it != to; ++it)
      if (it->second == control_) {
        running().erase(it);
        break;
      }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  const std::shared_ptr<Control>& control() const { return control_; }

 private:
  std::string job_id_;
  std::shared_ptr<Control> control_;
};

// ---- one attempt --------------------------------------------------------------------------------

struct Attempt {
  enum class Kind { Answer, NoAnswer, Cancelled };
  Kind kind = Kind::NoAnswer;
  long status = 0;
  json body;  // null unless a whole, small JSON body came
  std::string error;
};

struct Transfer {
  CURL* easy = nullptr;
  FileChunks* chunks = nullptr;
  std::uint64_t length = 0;
  std::string pending;
  std::size_t offset = 0;
  std::optional<std::string> read_error;
  bool head = false;
  long status = 0;
  std::string body;
  bool body_too_long = false;
};

size_t on_read(char* into, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->offset == t->pending.size()) {
    auto next = t->chunks->next();
    if (!next) {
      t->read_error = next.error();
      return CURL_READFUNC_ABORT;
    }
    if (!*next) {
      // A file that shrank since its length was announced cannot fill the body.
      if (t->chunks->sent() < t->length) {
        t->read_error = "the file became shorter while it was sent";
        return CURL_READFUNC_ABORT;
      }
      return 0;
    }
    t->pending = std::move(**next);
    t->offset = 0;
  }
  std::size_t n = std::min(size * count, t->pending.size() - t->offset);
  std::memcpy(into, t->pending.data() + t->offset, n);
  t->offset += n;
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !t->head) {  // an interim 1xx head is not the answer
      t->head = true;
      t->status = code;
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (t->body.size() + n > kErrorBodyBytes) {
    t->body_too_long = true;
    return 0;  // ends the transfer; the body counts as not JSON
  }
  t->body.append(data, n);
  return n;
}

struct AttemptInput {
  std::string url;
  std::vector<std::string> headers;
  std::uint64_t length = 0;
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds error_body{0};
  std::shared_ptr<Control> control;
};

Attempt run_attempt(const AttemptInput& in, FileChunks& chunks) {
  Attempt result;
  Transfer t;
  t.chunks = &chunks;
  t.length = in.length;
  char errors[CURL_ERROR_SIZE] = {};
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    result.error = "libcurl: cannot create a request";
    return result;
  }
  t.easy = easy;
  for (const auto& h : in.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, in.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(in.length));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  // Only a connect limit: a connected upload runs until the server answers or the link breaks.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(in.connect.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(in.control->m);
    in.control->multi = multi;
  }

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> body_deadline;
  for (;;) {
    if (in.control->is_ended()) {
      result.kind = Attempt::Kind::Cancelled;
      break;
    }
    int running_handles = 0;
    curl_multi_perform(multi, &running_handles);
    if (t.head && t.status >= 200 && t.status <= 299) {
      // The backend has the file once it says so; its body is not waited for.
      result.kind = Attempt::Kind::Answer;
      result.status = t.status;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      done = true;
      CURLcode code = msg->data.result;
      if (t.head) {
        result.kind = Attempt::Kind::Answer;
        result.status = t.status;
        if (code == CURLE_OK && !t.body_too_long) {
          json parsed = json::parse(t.body, nullptr, false);
          if (!parsed.is_discarded()) result.body = std::move(parsed);
        }
      } else {
        result.kind = Attempt::Kind::NoAnswer;
        result.error = t.read_error ? *t.read_error : errors[0] ? std::string(errors) : curl_easy_strerror(code);
      }
    }
    if (done) break;
    auto wait = std::chrono::milliseconds(1000);
    if (t.head) {
      // An error answer's body gets a bounded time; after that it counts as not JSON.
      auto now = Clock::now();
      if (!body_deadline) body_deadline = now + in.error_body;
      if (now >= *body_deadline) {
        result.kind = Attempt::Kind::Answer;
        result.status = t.status;
        break;
      }
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*body_deadline - now) +
                                std::chrono::milliseconds(1));
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }

  {
    std::lock_guard lock(in.control->m);
    in.control->multi = nullptr;
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return result;
}

std::string failure_text(const json& body) { return text_member(body, "error").value_or(kUploadFailed); }

}  // namespace

UploadConfig upload_config() {
  std::lock_guard lock(config_lock());
  return config_value();
}

void set_upload_config(const UploadConfig& config) {
  std::lock_guard lock(config_lock());
  config_value() = config;
}

std::vector<Route> upload_routes(const std::string& base, std::uint64_t size) {
  std::vector<Route> routes;
  std::string relay = trimmed_base(upload_config().upload_base);
  if (size <= kRelayMaxBytes && !relay.empty()) routes.push_back({relay + kFunctionPath, true});
  routes.push_back({base + kFunctionPath, false});
  return routes;
}

std::string urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {
// application/x-www-form-urlencoded: space as "+", A-Z a-z 0-9 * - . _ kept.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

std::string upload_query(const std::string& job_id, const std::string& language, bool translate) {
  return "action=upload&job_id=" + form_encode(job_id) + "&language=" + form_encode(language) +
         "&translate=" + (translate ? "1" : "0");
}

std::string upload_name(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !text::valid_utf8(last)) return "audio";
  return last;
}

// ---- the body stream ------------------------------------------------------------------------

Result<FileChunks> FileChunks::open(const std::filesystem::path& path, std::uint64_t progress_size,
                                    std::uint64_t length, ProgressSink progress) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return fail(kOpenFailedPrefix + system_error(errno));
  FileChunks chunks;
  chunks.file_ = file;
  chunks.progress_size_ = progress_size == 0 ? 1 : progress_size;
  chunks.length_ = length;
  chunks.progress_ = std::move(progress);
  return chunks;
}

FileChunks::FileChunks(FileChunks&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      progress_size_(other.progress_size_),
      length_(other.length_),
      read_(other.read_),
      last_(other.last_),
      progress_(std::move(other.progress_)) {}

FileChunks& FileChunks::operator=(FileChunks&& other) noexcept {
  if (this != &other) {
    if (file_) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    progress_size_ = other.progress_size_;
    length_ = other.length_;
    read_ = other.read_;
    last_ = other.last_;
    progress_ = std::move(other.progress_);
  }
  return *this;
}

FileChunks::~FileChunks() {
  if (file_) std::fclose(file_);
}

Result<std::optional<std::string>> FileChunks::next() {
  if (!file_) return std::optional<std::string>();
  // The announced length is all the body may carry: a file that grows meanwhile is cut there.
  std::uint64_t room = length_ - read_;
  if (room == 0) {
    std::fclose(std::exchange(file_, nullptr));
    return std::optional<std::string>();
  }
  std::string chunk(kChunkBytes, '\0');
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(room, kChunkBytes));
  std::size_t n = std::fread(chunk.data(), 1, want, file_);
  if (n == 0) {
    if (std::ferror(file_)) {
      int code = errno;
      std::fclose(std::exchange(file_, nullptr));
      return fail(system_error(code));
    }
    std::fclose(std::exchange(file_, nullptr));
    return std::optional<std::string>();
  }
  read_ += n;
  auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, read_ * 100 / progress_size_));
  if (percent != last_) {
    last_ = percent;
    if (progress_) progress_(percent);
  }
  chunk.resize(n);
  return std::optional<std::string>(std::move(chunk));
}

Result<FileChunks> file_chunks(const std::filesystem::path& path, std::uint64_t size, ProgressSink progress) {
  return FileChunks::open(path, size, size, std::move(progress));
}

// ---- the command ----------------------------------------------------------------------------

boost::asio::awaitable<Result<bool>> still_waiting(std::string job_id) {
  auto answer = co_await file_job_status(job_id);
  if (!answer) co_return std::move(answer).take_error();
  auto status = text_member(*answer, "status");
  if (status == std::optional<std::string>("uploading")) co_return true;
  if (status == std::optional<std::string>("processing") || status == std::optional<std::string>("completed"))
    co_return false;
  co_return fail(failure_text(*answer));
}

boost::asio::awaitable<Result<void>> upload(std::string job_id, std::string path, std::string language, bool translate,
                                            ProgressSink progress) {
  auto settings = account::config();
  if (!settings) co_return fail(account::kNotConfigured);
  auto token = co_await account::access_token();
  if (!token) co_return std::move(token).take_error();

  // The page holds a lossy text for a name that is not UTF-8; this gives the real bytes back.
  std::filesystem::path real = real_path(path);
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) co_return fail(kOpenFailedPrefix + system_error(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);

  Registration registration(job_id);
  const auto control = registration.control();
  auto first = file_chunks(real, size, progress);
  if (!first) co_return std::move(first).take_error();
  std::optional<FileChunks> body(std::move(*first));

  const auto routes = upload_routes(settings->base_url, size);
  if (routes.empty()) co_return fail(kUploadFailed);
  const UploadConfig config = upload_config();
  const std::string query = upload_query(job_id, language, translate);
  std::vector<std::string> headers = {
      "apikey: " + settings->anon_key,
      "authorization: Bearer " + *token,
      "Content-Type: application/octet-stream",
      "x-filename: " + urlencode(upload_name(real)),
      // No 100-continue round trip: the body follows the head at once.
      "Expect:",
  };

  for (std::size_t i = 0; i < routes.size(); ++i) {
    const bool last = i + 1 == routes.size();
    if (control->is_ended()) co_return fail(kCancelled);
    if (!body) {
      auto again = file_chunks(real, size, progress);
      if (!again) co_return std::move(again).take_error();
      body.emplace(std::move(*again));
    }
    AttemptInput input{routes[i].url + "?" + query, headers, size,
                       routes[i].relay ? config.relay_connect : config.direct_connect, config.error_body, control};
    auto job = [input = std::move(input), chunks = std::make_shared<FileChunks>(std::move(*body))] {
      return run_attempt(input, *chunks);
    };
    body.reset();
    Attempt attempt = co_await runtime::blocking(std::move(job));

    if (attempt.kind == Attempt::Kind::Cancelled) co_return fail(kCancelled);
    bool settle = false;
    if (attempt.kind == Attempt::Kind::Answer) {
      if (attempt.status >= 200 && attempt.status <= 299) co_return Result<void>{};
      if ((attempt.status >= 400 && attempt.status <= 499) || last) co_return fail(failure_text(attempt.body));
      settle = true;
    } else {
      if (last) co_return fail(kUploadInterrupted);
      settle = true;
    }
    if (settle) {
      auto waiting = co_await still_waiting(job_id);
      if (control->is_ended()) co_return fail(kCancelled);
      if (!waiting) co_return std::move(waiting).take_error();
      if (!*waiting) co_return Result<void>{};
    }
  }
  co_return fail(kUploadFailed);
}

bool end_upload(const std::string& job_id) {
  std::vector<std::shared_ptr<Control>> ended;
  {
    std::lock_guard lock(running_lock());
    auto [from, to] = running().equal_range(job_id);
    for (auto it = from; it != to; ++it) ended.push_back(it->second);
  }
  for (auto& control : ended) {
    std::lock_guard lock(control->m);
    control->ended = true;
    if (control->multi) curl_multi_wakeup(control->multi);
  }
  return !ended.empty();
}

std::vector<shell::Command> upload_commands() {
  using shell::Invocation;
  return {
      shell::async_command("file_job_upload",
                           {shell::text("jobId"), shell::text("path"), shell::text("language"),
                            shell::boolean("translate"), shell::channel("onProgress")},
                           [](Invocation call) -> boost::asio::awaitable<Result<json>> {
                             shell::ProgressSender sender = call.args.channel("onProgress");
                             ProgressSink sink = [sender](std::uint8_t percent) {
                               (void)sender.send(ordered_json(percent));
                             };
                             auto done = co_await upload(call.args.text("jobId"), call.args.text("path"),
                                                         call.args.text("language"), call.args.boolean("translate"),
                                                         std::move(sink));
                             if (!done) co_return std::move(done).take_error();
                             co_return json(nullptr);
                           }),
  };
}

}  // namespace quorvane::file_job
