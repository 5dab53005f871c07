// The streamed upload. Each attempt runs its own libcurl handle on the blocking pool, fed by a read
// callback, so no more than one 256 KiB chunk of the file is in memory and neither the GTK main
// thread nor a runtime thread waits on the network. A cancel flags the attempt and wakes its poll.
#include "src/filejobs/upload.hpp"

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
#include "src/filejobs/upload_attempt.hpp"

#ifndef QUORVANE_UPLOAD_BASE
// With no base set at build time, the relay address is empty, and upload_routes offers only the
// direct route until set_upload_config supplies one.
#define QUORVANE_UPLOAD_BASE ""
#endif

namespace quorvane::file_job {

namespace {

Setting<UploadConfig>& config_setting() {
  // Made with new and never deleted, like the running map below, so it stays usable until the
  // process exits.
  static auto& setting = *new Setting<UploadConfig>(UploadConfig{QUORVANE_UPLOAD_BASE});
  return setting;
}

// Trailing slashes and spaces are removed, so "base/ " becomes "base" before kFunctionPath is
// appended.
std::string trimmed_base(std::string base) {
  while (!base.empty() && (base.back() == '/' || base.back() == ' ')) base.pop_back();
  return base;
}

std::string system_error(int code) { return std::strerror(code); }

// ---- running uploads, by job ----------------------------------------------------------------

std::mutex& running_lock() {
  static std::mutex& m = *new std::mutex;
  return m;
}
// A multimap, because one job id may have several uploads running at once, each with its own flag.
// end_upload ends all of them.
std::multimap<std::string, std::shared_ptr<CancelFlag>>& running() {
  static auto& map = *new std::multimap<std::string, std::shared_ptr<CancelFlag>>;
  return map;
}

// Holds one upload's cancel flag in the running map for as long as the object lives, so the flag
// can be reached by job id exactly while the upload runs.
class Registration {
 public:
  explicit Registration(std::string job_id) : job_id_(std::move(job_id)), control_(std::make_shared<CancelFlag>()) {
    std::lock_guard lock(running_lock());
    running().emplace(job_id_, control_);
  }
  // Erases only its own entry, matched by pointer, so other uploads of the same job stay
  // cancellable.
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
  const std::shared_ptr<CancelFlag>& control() const { return control_; }

 private:
  std::string job_id_;
  std::shared_ptr<CancelFlag> control_;
};

// ---- the body of one attempt ----------------------------------------------------------------

// Hands libcurl the file chunk by chunk; a file that shrank since its length was announced cannot
// fill the body.
struct ChunkReader {
  std::shared_ptr<FileChunks> chunks;
  std::uint64_t length = 0;
  std::string pending;
  std::size_t offset = 0;

  // Keeps one chunk in pending and copies out as much as libcurl has room for. For example, a room
  // of 16,384 bytes and a chunk of 262,144 bytes take 16 calls. Returning 0 ends the body.
  Result<std::size_t> operator()(char* into, std::size_t room) {
    if (offset == pending.size()) {
      auto next = chunks->next();
      if (!next) return fail(next.error());
      if (!*next) {
        // The length was already announced, so a file that ran out early fails instead of sending
        // a short body.
        if (chunks->sent() < length) return fail("the file became shorter while it was sent");
        return std::size_t{0};
      }
      pending = std::move(**next);
      offset = 0;
    }
    std::size_t n = std::min(room, pending.size() - offset);
    std::memcpy(into, pending.data() + offset, n);
    offset += n;
    return n;
  }
};

// The server's "error" text when it has one, otherwise kUploadFailed.
std::string failure_text(const json& body) { return text_member(body, "error").value_or(kUploadFailed); }

}  // namespace

UploadConfig upload_config() { return config_setting().get(); }

void set_upload_config(const UploadConfig& config) { config_setting().set(config); }

// There are at most two routes. The relay comes first, and only when the file fits kRelayMaxBytes
// and a relay base is set. The direct route is always last.
std::vector<Route> upload_routes(const std::string& base, std::uint64_t size) {
  std::vector<Route> routes;
  std::string relay = trimmed_base(upload_config().upload_base);
  if (size <= kRelayMaxBytes && !relay.empty()) routes.push_back({relay + kFunctionPath, true});
  routes.push_back({base + kFunctionPath, false});
  return routes;
}

// Keeps the RFC 3986 unreserved characters and escapes every other byte. For example, "a b.mp3"
// becomes "a%20b.mp3", and each byte of a multi-byte UTF-8 character is escaped separately.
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

// For job "j 1", language "vi" and translate on, this gives
// "action=upload&job_id=j+1&language=vi&translate=1".
std::string upload_query(const std::string& job_id, const std::string& language, bool translate) {
  return "action=upload&job_id=" + form_encode(job_id) + "&language=" + form_encode(language) +
         "&translate=" + (translate ? "1" : "0");
}

// Trailing slashes are dropped first, so "/music/" gives "music". "/" keeps its single slash,
// leaves an empty last part, and becomes "audio".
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
  // A size of zero counts as one, so the percentage in next never divides by zero.
  chunks.progress_size_ = progress_size == 0 ? 1 : progress_size;
  chunks.length_ = length;
  chunks.progress_ = std::move(progress);
  return chunks;
}

// The moved-from object loses its FILE, so only one object ever closes it.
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
  // After the end or an error, file_ is null, so later calls keep answering end.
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
  // No bytes means either a read error or end of file. On end of file the stream simply ends, and
  // the reader then compares what was sent with the announced length.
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
  // With a progress size of 1,000,000 and 262,144 bytes read, this gives 26. It is capped at 100
  // and reported only when it changes.
  auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, read_ * 100 / progress_size_));
  if (percent != last_) {
    last_ = percent;
    if (progress_) progress_(percent);
  }
  chunk.resize(n);
  return std::optional<std::string>(std::move(chunk));
}

Result<FileChunks> file_chunks(const std::filesystem::path& path, std::uint64_t size, ProgressSink progress) {
  // The stat size serves as both the progress size and the announced length.
  return FileChunks::open(path, size, size, std::move(progress));
}

// ---- the command ----------------------------------------------------------------------------

boost::asio::awaitable<Result<bool>> still_waiting(std::string job_id) {
  // Asks the server about a job after an attempt with no clear answer. "uploading" means the next
  // route should be tried. "processing" or "completed" means the server has the file. Any other
  // status fails with the server's error text.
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
  // The size is read once here and announced to every attempt.
  if (::stat(real.c_str(), &info) != 0) co_return fail(kOpenFailedPrefix + system_error(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);

  Registration registration(job_id);
  const auto control = registration.control();
  auto first = file_chunks(real, size, progress);
  if (!first) co_return std::move(first).take_error();
  // Each attempt's reader takes the body. A later route therefore opens the file again and sends
  // it from the start.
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
    // A cancel is checked before each route, so no new attempt starts after it.
    if (control->ended()) co_return fail(kCancelled);
    if (!body) {
      auto again = file_chunks(real, size, progress);
      if (!again) co_return std::move(again).take_error();
      body.emplace(std::move(*again));
    }
    // Only a connect limit: a connected upload runs until the server answers or the link breaks.
    AttemptLimits limits{routes[i].relay ? config.relay_connect : config.direct_connect, {}, config.error_body};
    AttemptInput input{routes[i].url + "?" + query, headers, size, limits, control};
    auto job = [input = std::move(input),
                reader = BodyReader(ChunkReader{std::make_shared<FileChunks>(std::move(*body)), size})] {
      return run_attempt(input, reader);
    };
    // Empties the moved-from body, so the next route reopens the file.
    body.reset();
    Attempt attempt = co_await runtime::blocking(std::move(job));

    if (attempt.kind == Attempt::Kind::Cancelled) co_return fail(kCancelled);
    // A request libcurl could not make counts as one that got no answer.
    bool settle = false;
    if (attempt.kind == Attempt::Kind::Answer) {
      // A 2xx answer succeeds. A 4xx answer, or any failing answer on the last route, is final.
      // Anything else settles with the server before trying the next route.
      if (attempt.status >= 200 && attempt.status <= 299) co_return Result<void>{};
      if ((attempt.status >= 400 && attempt.status <= 499) || last) co_return fail(failure_text(attempt.body));
      settle = true;
    } else {
      if (last) co_return fail(kUploadInterrupted);
      settle = true;
    }
    if (settle) {
      // For example, if the relay answered 502 and the job is already "processing", the upload
      // counts as done and the direct route is never tried.
      auto waiting = co_await still_waiting(job_id);
      // A cancel that arrived during the status check wins over the check's answer.
      if (control->ended()) co_return fail(kCancelled);
      if (!waiting) co_return std::move(waiting).take_error();
      if (!*waiting) co_return Result<void>{};
    }
  }
  // Reached only when every route ended with the job still "uploading".
  co_return fail(kUploadFailed);
}

// The flags are collected under the lock and ended after it is released. The answer says whether
// any upload of this job was running.
bool end_upload(const std::string& job_id) {
  std::vector<std::shared_ptr<CancelFlag>> ended;
  {
    std::lock_guard lock(running_lock());
    auto [from, to] = running().equal_range(job_id);
    for (auto it = from; it != to; ++it) ended.push_back(it->second);
  }
  for (auto& control : ended) control->end();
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
                             // The result of sending is ignored, so a closed progress channel does
                             // not stop the upload.
                             ProgressSink sink = [sender](std::uint8_t percent) {
                               (void)sender.send(ordered_json(percent));
                             };
                             auto done = co_await upload(call.args.text("jobId"), call.args.text("path"),
                                                         call.args.text("language"), call.args.boolean("translate"),
                                                         std::move(sink));
                             if (!done) co_return std::move(done).take_error();
                             // Success answers null.
                             co_return json(nullptr);
                           }),
  };
}

}  // namespace quorvane::file_job
