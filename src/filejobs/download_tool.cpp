/*
 * Fetches and checks the pinned download tool. ensure_tool rejects a config without a usable pin,
 * takes a process-wide asynchronous lock and runs provision on a blocking thread. provision keeps
 * a copy already on disk only when its SHA-256 equals the pin. Otherwise it downloads the
 * release's SHA2-256SUMS list, requires the tool's entry to equal the pin, streams the tool into a
 * temporary file while hashing it, and renames the file into place only when that hash matches
 * too. Get wraps one libcurl transfer with cancel and piece callbacks, while Temp and Digest own
 * the temporary file and the hash context.
 */
#include "src/filejobs/download_tool.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "shell/runtime.hpp"
#include "src/app/app_folders.hpp"
#include "src/filejobs/file_job.hpp"

#ifndef QUORVANE_YTDLP_RELEASE
#define QUORVANE_YTDLP_RELEASE "https://github.com/yt-dlp/yt-dlp/releases/download"
#endif
#ifndef QUORVANE_YTDLP_VERSION
#define QUORVANE_YTDLP_VERSION ""
#endif
#ifndef QUORVANE_YTDLP_SHA256
#define QUORVANE_YTDLP_SHA256 ""
#endif

namespace quorvane::link_audio {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Build-time values; when the build gives no version or SHA-256 they stay empty, and ensure_tool
// then refuses before any request. The processor architecture picks which release file is fetched.
ToolConfig compiled_in() {
  ToolConfig c;
  c.release = QUORVANE_YTDLP_RELEASE;
  c.version = QUORVANE_YTDLP_VERSION;
  c.sha256 = QUORVANE_YTDLP_SHA256;
#if defined(__aarch64__)
  c.tool_name = "yt-dlp_linux_aarch64";
#else
  c.tool_name = "yt-dlp_linux";
#endif
  return c;
}

file_job::Setting<ToolConfig>& config_setting() {
  // Allocated once and never deleted, so no exit-time destructor runs for it.
  static auto& setting = *new file_job::Setting<ToolConfig>(compiled_in());
  return setting;
}

// Accepts only 64 lower-case hexadecimal characters, so a pin must pass through lower_ascii first;
// an empty pin fails here.
bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Two digits per byte, high half first: byte 0xA7 gives "a7".
std::string hex(const unsigned char* bytes, unsigned length) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  return out;
}

// Owns one SHA-256 context from construction to destruction; copying is deleted so the context is
// never freed twice.
struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const void* data, std::size_t length) { EVP_DigestUpdate(ctx, data, length); }
  // Finishes the hash without starting a new one, so call it once, after the last add.
  std::string hex_final() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    return hex(out, length);
  }
};

// One provisioning at a time: a channel of one slot is an asynchronous lock; a holder sends into
// it, and the next sender waits without holding a thread until the holder takes its message back.
using Lock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
Lock& provisioning_lock() {
  // Capacity 1: the first async_send completes at once and fills the slot; a second one waits
  // until Unlock empties it.
  static auto* lock = new Lock(runtime::io().get_executor(), 1);
  return *lock;
}
struct Unlock {
  // Empties the slot when ensure_tool's frame ends, after the blocking job has returned, which
  // lets the next waiting sender complete.
  ~Unlock() { provisioning_lock().try_receive([](boost::system::error_code) {}); }
};

// What a GET reports besides its outcome.
enum class Ending { Done, Failed, Cancelled, WriteFailed };

// One GET through libcurl's easy interface; the callbacks receive `this`, so a Get must stay in
// place while run executes.
struct Get {
  const ToolConfig& config;
  const std::atomic<bool>& cancel;
  // Each piece of the body, with the answer's length when it gave one (else -1); false stops.
  std::function<bool(const char*, std::size_t, curl_off_t)> on_piece;
  CURL* easy = nullptr;
  bool cancelled = false;
  bool write_failed = false;

  // Returning fewer bytes than given makes libcurl abort the transfer; the flags record whether a
  // cancel or on_piece caused it, so run can tell those apart from a network failure.
  static std::size_t on_body(char* data, std::size_t, std::size_t length, void* self) {
    auto* g = static_cast<Get*>(self);
    if (g->cancel.load()) {
      g->cancelled = true;
      return 0;
    }
    curl_off_t total = -1;
    // total is the declared body length, or -1 while the answer gave none.
    curl_easy_getinfo(g->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    if (!g->on_piece(data, length, total)) {
      g->write_failed = true;
      return 0;
    }
    return length;
  }
  // Also called while nothing arrives, so a cancel does not wait for the next piece.
  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes libcurl abort; the flag makes run report Cancelled.
    auto* g = static_cast<Get*>(self);
    if (g->cancel.load()) {
      g->cancelled = true;
      return 1;
    }
    return 0;
  }

  Ending run(const std::string& url) {
    easy = curl_easy_init();
    if (!easy) return Ending::Failed;
    // Redirects are held to the same protocols, so an https request cannot be led to plain http
    // unless allow_http is set.
    const char* protocols = config.allow_http ? "http,https" : "https";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, config.max_redirects);
    // HTTP statuses of 400 and above end the transfer as a failure instead of being written as a
    // body.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_wait.count()));
    // The read wait: fewer than one byte a second for that long ends the transfer.
    long read_seconds = std::max<long>(1, static_cast<long>((config.read_wait.count() + 999) / 1000));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // read_wait rounded up to whole seconds, at least 1: 60000 ms gives 60, 1500 ms gives 2, 0
    // gives 1.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, read_seconds);
    // An empty ca_file leaves libcurl's default trust store.
    if (!config.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, config.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_tick);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Blocks until the transfer ends; provision, its only caller, runs on a blocking-pool thread.
    CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    easy = nullptr;
    // Cancellation wins over every other outcome, including a cancel set after the last piece; a
    // write failure comes next, then libcurl's code.
    if (cancelled || cancel.load()) return Ending::Cancelled;
    if (write_failed) return Ending::WriteFailed;
    return code == CURLE_OK ? Ending::Done : Ending::Failed;
  }
};

// A temporary file in the tools folder that is removed unless it was moved into place.
struct Temp {
  // Empty until mkstemp succeeds, so the destructor unlinks nothing before then.
  std::string path;
  // Set to -1 after an explicit close so the destructor does not close it again.
  int fd = -1;
  bool kept = false;
  ~Temp() {
    if (fd >= 0) ::close(fd);
    if (!kept && !path.empty()) ::unlink(path.c_str());
  }
};

// The blocking part: sums list, tool body, checks, move into place.
Result<fs::path> provision(const ToolConfig& config, const std::string& pin, const fs::path& folder,
                           const std::function<void(std::uint8_t)>& progress, const std::atomic<bool>& cancel) {
  const fs::path tool = folder / config.tool_name;

  // The copy on disk counts only when it is the pinned program byte for byte.
  struct stat st {};
  // lstat does not follow a symbolic link, so a link at the tool's path is not a regular file and
  // is removed like any mismatch.
  if (::lstat(tool.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      auto digest = file_sha256(tool);
      if (digest && *digest == pin) {
        // Restores the executable mode of a matching copy without fetching it again.
        if ((st.st_mode & 07777) != 0755) ::chmod(tool.c_str(), 0755);
        return tool;
      }
    }
    std::error_code ignored;
    // remove_all also clears a directory standing at the path; its errors are ignored here.
    fs::remove_all(tool, ignored);
  }

  std::error_code made;
  fs::create_directories(folder, made);
  // create_directories reports no error when the folder already exists.
  if (made) return fail(os_error_text(made.value()));

  const std::string base = release_address(config);
  std::string sums;
  bool too_long = false;
  // Keeps the whole list in memory; a list longer than max_sums_bytes stops the transfer through
  // on_piece returning false.
  Get sums_get{config, cancel, [&](const char* data, std::size_t length, curl_off_t) {
                 if (sums.size() + length > config.max_sums_bytes) {
                   too_long = true;
                   return false;
                 }
                 sums.append(data, length);
                 return true;
               }};
  switch (sums_get.run(base + "/SHA2-256SUMS")) {
    case Ending::Done: break;
    case Ending::Cancelled: return fail(kCancelled);
    // An oversized list counts as unverifiable, any other failure as unreachable.
    default: return fail(too_long ? kToolUnverified : kToolUnreachable);
  }
  // The list comes from the same place as the tool, so it proves nothing alone: it must agree with
  // the pin the build carries.
  auto listed = expected_sha256(sums, config.tool_name);
  // A missing entry, or one that differs from the pin, ends here before the tool itself is
  // requested.
  if (!listed || *listed != pin) return fail(kToolUnverified);

  Temp temp;
  // The temporary file sits next to the target, so the final rename stays within one file system
  // and replaces the tool in one step.
  std::string pattern = (folder / (config.tool_name + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  temp.fd = ::mkstemp(name.data());
  if (temp.fd < 0) return fail(os_error_text(errno));
  // Recorded only after mkstemp has filled in the XXXXXX suffix.
  temp.path = name.data();

  // Reports 0 before the tool request is made.
  if (progress) progress(0);
  Digest digest;
  std::uint64_t count = 0;
  int write_error = 0;
  Get tool_get{config, cancel, [&](const char* data, std::size_t length, curl_off_t total) {
                 // write may accept only part of a piece; the loop writes the rest and retries
                 // after EINTR.
                 for (std::size_t done = 0; done < length;) {
                   ssize_t n = ::write(temp.fd, data + done, length - done);
                   if (n < 0) {
                     if (errno == EINTR) continue;
                     write_error = errno;
                     return false;
                   }
                   done += static_cast<std::size_t>(n);
                 }
                 // The hash covers exactly the bytes written to the file.
                 digest.add(data, length);
                 count += length;
                 // Without a declared length the divisor is 1, so any received byte reports 100;
                 // with total 2,000,000 and 500,000 bytes received the percent is 25.
                 std::uint64_t whole = total > 0 ? static_cast<std::uint64_t>(total) : 1;
                 std::uint64_t percent = std::min<std::uint64_t>(100, count * 100 / whole);
                 if (progress) progress(static_cast<std::uint8_t>(percent));
                 return true;
               }};
  switch (tool_get.run(base + "/" + config.tool_name)) {
    case Ending::Done: break;
    case Ending::Cancelled: return fail(kCancelled);
    case Ending::WriteFailed: return fail(os_error_text(write_error));
    case Ending::Failed: return fail(kToolUnreachable);
  }
  // The downloaded bytes must equal the pin itself, not just the sums list.
  if (digest.hex_final() != pin) return fail(kToolCorrupt);
  // The content reaches the disk before the rename makes it the tool.
  if (::fsync(temp.fd) != 0) return fail(os_error_text(errno));
  if (::fchmod(temp.fd, 0755) != 0) return fail(os_error_text(errno));
  if (::close(temp.fd) != 0) {
    // A failed close still releases the descriptor, so it must not be closed again.
    temp.fd = -1;
    return fail(os_error_text(errno));
  }
  temp.fd = -1;
  // Until this succeeds, Temp removes the partial file on every return.
  if (::rename(temp.path.c_str(), tool.c_str()) != 0) return fail(os_error_text(errno));
  // From here the destructor leaves the file in place.
  temp.kept = true;
  return tool;
}

}  // namespace

// ensure_tool copies the setting once at its start, so a change reaches the next call only.
ToolConfig tool_config() { return config_setting().get(); }

void set_tool_config(ToolConfig config) { config_setting().set(std::move(config)); }

std::string release_address(const ToolConfig& config) {
  std::string base = config.release;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + config.version;
}

std::optional<std::string> expected_sha256(std::string_view sums, std::string_view file_name) {
  std::size_t start = 0;
  // The <= lets a text ending in a newline pass one last empty line, which matches nothing.
  while (start <= sums.size()) {
    std::size_t end = sums.find('\n', start);
    // The last line may lack a newline; a trailing carriage return is stripped below.
    std::string_view line = sums.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The digest ends at the first white-space character.
    for (std::size_t at = 0; at < line.size();) {
      // Decodes one UTF-8 scalar at a time, so white space is found by character, not by byte.
      auto [scalar, length] = text::decode_at(line, at);
      if (text::is_white_space(scalar)) {
        std::string_view digest = line.substr(0, at);
        std::string_view name = text::trim(line.substr(at + length));
        while (!name.empty() && name.front() == '*') name.remove_prefix(1);
        // A leading '*', the binary-mode marker of sha256sum output, has been dropped from the
        // name. Only a 64-character digest is accepted; the first matching line wins and its
        // digest comes back in lower case.
        if (name == file_name && digest.size() == 64) return lower_ascii(std::string(digest));
        // A line whose name differs stops at its first white space; a line without white space
        // yields nothing.
        break;
      }
      at += length;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

Result<fs::path> tools_dir() {
  QV_TRY(data, app_data());
  return data / "tools";
}

Result<std::string> file_sha256(const fs::path& file) {
  // O_NOFOLLOW makes a symbolic link in the last path component fail to open instead of hashing
  // its target.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(os_error_text(errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Digest digest;
  // Reads in 1 MiB pieces; an empty file still yields the digest of no bytes.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      int error = errno;
      ::close(fd);
      return fail(os_error_text(error));
    }
    if (n == 0) break;
    digest.add(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return digest.hex_final();
}

asio::awaitable<Result<fs::path>> ensure_tool(fs::path tools_folder, std::function<void(std::uint8_t)> progress,
                                              const std::atomic<bool>& cancel_flag) {
  ToolConfig config = tool_config();
  // Lower-cased so a pin given in upper case still passes is_hex_digest and compares equal to hex
  // output.
  std::string pin = lower_ascii(config.sha256);
  // Without a pin nothing could be checked: no request is made.
  if (!is_hex_digest(pin) || config.version.empty() || config.tool_name.empty()) co_return fail(kToolUnverified);

  // Waits here, without holding a thread, while another provisioning holds the lock.
  co_await provisioning_lock().async_send(boost::system::error_code{}, asio::use_awaitable);
  // Created only after the send succeeds, so only the holder empties the slot.
  Unlock unlock;
  // The flag is captured by pointer; the caller's flag must outlive the blocking job.
  const std::atomic<bool>* cancel = &cancel_flag;
  auto job = [config = std::move(config), pin, tools_folder, progress, cancel]() {
    return provision(config, pin, tools_folder, progress, *cancel);
  };
  // provision runs on the blocking pool; Unlock releases the lock when this frame ends.
  co_return co_await runtime::blocking(std::move(job));
}

}  // namespace quorvane::link_audio
