/*
 * Downloads the audio behind a web link by running an external download tool as a child process,
 * then hands the file on as a file-job audio file. Only one download runs at a time:
 * `fetch_link_audio` checks the link, takes the shared slot, provisions the tool and then calls
 * `fetch`. `fetch` spawns the tool in its own process group, with the group registered in the
 * slot. The tool's stdout lines, shaped by the print and progress templates of `tool_arguments`,
 * feed the title, duration, progress and final path. Its stderr is scanned on a second thread for
 * an "ERROR" line, which `friendly_error` turns into a message for the user. `cancel_link_audio`
 * sets the shared flag and kills the registered group, and `fetch` checks that flag around the
 * spawn.
 */
#include "src/filejobs/link_audio.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "platform/spawn.hpp"
#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "src/app/app_folders.hpp"

extern char** environ;

namespace quorvane::link_audio {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Cleared by each new call once it holds the slot. It is also handed to `ensure_tool`, so a cancel
// reaches the provisioning step too.
std::atomic<bool> CANCELLED{false};

namespace {

// The download slot: taken at the busy check, so a call still provisioning the tool keeps others
// out; the tool's process group is registered in it while the tool runs.
struct Slot {
  bool taken = false;
  pid_t group = 0;  // the tool's pid, which is also its process group; 0: none running
};
std::mutex FETCHING_LOCK;
Slot FETCHING;

// Frees the slot when `fetch_link_audio`'s frame ends, whichever `co_return` ends it.
struct Release {
  bool armed = true;
  ~Release() {
    if (!armed) return;
    std::lock_guard guard(FETCHING_LOCK);
    FETCHING.taken = false;
  }
};

// Rebuilds the text scalar by scalar through `decode_at` and `append_utf8`, so whatever
// `decode_at` yields for bytes that are not UTF-8 is written in their place.
std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    auto [scalar, length] = text::decode_at(bytes, at);
    text::append_utf8(out, scalar);
    at += length;
  }
  return out;
}

// The whole text must be a number: "12.5x", an empty text or a non-numeric word all give nothing.
std::optional<double> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

bool holds_white_space(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    auto [scalar, length] = text::decode_at(s, at);
    if (text::is_white_space(scalar)) return true;
    at += length;
  }
  return false;
}

// Lines of a pipe (line feed ends one, a carriage return before it goes), read through 8 KiB;
// a line longer than kLongestLine keeps its start only.
template <class OnLine>
void read_lines(int fd, OnLine&& on_line) {
  std::array<char, 8192> buffer;
  std::string line;
  bool overlong = false;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      auto feed = chunk.find('\n');
      std::string_view piece = chunk.substr(0, feed);
      if (!overlong) {
        // `line` never grows past kLongestLine, so `room` cannot go below zero. The bytes past it
        // are dropped until the next line feed.
        std::size_t room = kLongestLine - line.size();
        line.append(piece.substr(0, room));
        if (piece.size() > room) overlong = true;
      }
      // A piece without a line feed waits in `line` for the next read. This way a line split
      // across two reads arrives whole.
      if (feed == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(std::string_view(line));
      line.clear();
      overlong = false;
      chunk.remove_prefix(feed + 1);
    }
  }
  // A last line with no line feed is still delivered when the pipe ends or fails.
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    on_line(std::string_view(line));
  }
}

struct Heard {
  std::string title;
  std::optional<double> duration;
  std::optional<std::string> file;
  bool too_long = false;
};

void hear_line(std::string_view line, Heard& heard, const Progress& progress) {
  if (line.size() < 2) return;
  std::string_view head = line.substr(0, 2), rest = line.substr(2);
  // "T 212.5 Some title" gives duration 212.5 and title "Some title". A duration past
  // kLongestSeconds marks the clip too long and kills the running tool at once.
  if (head == "T ") {
    auto space = rest.find(' ');
    std::string_view duration = rest.substr(0, space);
    heard.title = space == std::string_view::npos ? std::string() : std::string(rest.substr(space + 1));
    heard.duration = read_number(duration);
    if (heard.duration && *heard.duration > kLongestSeconds) {
      heard.too_long = true;
      cancel_link_audio();
    }
  } else if (head == "P ") {
    auto space = rest.find(' ');
    if (space == std::string_view::npos) return;
    auto done = read_number(rest.substr(0, space));
    std::string_view second = rest.substr(space + 1);
    auto total = read_number(second.substr(0, second.find(' ')));
    // `!(*total > 0)` also rejects a zero, a negative or a non-numeric total. For example, "P 5000
    // 20000" reports 25 percent.
    if (!done || !total || !(*total > 0)) return;
    double percent = std::clamp(*done / *total * 100.0, 0.0, 100.0);
    if (progress) progress(LinkProgress{"downloading", static_cast<std::uint8_t>(percent)});
  } else if (head == "F ") {
    // The tool prints this after moving the file; a later "F " line replaces an earlier one.
    heard.file = std::string(rest);
  }
}

// Failures are ignored, and the folder itself is kept.
void empty_folder(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

std::string without_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The reported file counts only as a regular file directly inside the links folder, reached
// without following a symbolic link.
bool is_our_file(const fs::path& links, const std::string& reported) {
  fs::path file = fs::path(reported).lexically_normal();
  auto name = file.filename();
  if (name.empty() || name == "." || name == "..") return false;
  if (without_trailing_slash(file.parent_path().string()) != without_trailing_slash(links.lexically_normal().string()))
    return false;
  // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps a FIFO from
  // blocking the open. The fstat then checks the very object that was opened.
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return regular;
}

struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

}  // namespace

ordered_json to_json(const LinkProgress& item) {
  ordered_json out = ordered_json::object();
  out["stage"] = item.stage;
  out["percent"] = item.percent;
  return out;
}

// The print and progress templates produce the "T ", "P " and "F " lines that `hear_line` reads.
// Output names go straight into the links folder.
std::vector<std::string> tool_arguments(const fs::path& links, const std::string& link) {
  return {"--no-playlist",
          "--no-warnings",
          "--no-config",
          "--newline",
          "--progress",
          "--no-part",
          "--no-mtime",
          "--format",
          "bestaudio[ext=m4a]/bestaudio/best[height<=480]/best",
          "--max-filesize",
          "524288000",
          "--match-filter",
          "!is_live",
          "--progress-template",
          "download:P %(progress.downloaded_bytes)s %(progress.total_bytes,total_bytes_estimate)s",
          "--print",
          "video:T %(duration)s %(title)s",
          "--print",
          "after_move:F %(filepath)s",
          "--output",
          lossy((links / "%(id).60s.%(ext)s").string()),
          "--",
          link};
}

// A group of 0 means no tool is registered, whether before the spawn or after its end. The flag
// alone then stops the call at `fetch`'s checks.
void cancel_link_audio() {
  CANCELLED.exchange(true);
  std::lock_guard guard(FETCHING_LOCK);
  // The whole group: the one-file tool runs its work in a child that would keep the pipe open.
  if (FETCHING.group > 0) ::kill(-FETCHING.group, SIGKILL);
}

std::string friendly_error(std::string_view line) {
  struct Row {
    std::vector<const char*> any;
    const char* answer;
  };
  static const std::vector<Row> rows = {
      {{"not a bot"}, "YouTube đang tạm chặn mạng của bạn. Hãy đổi mạng khác hoặc thử lại sau ít phút."},
      {{"unsupported url", "is not a valid url"}, "Link này không chứa video hay âm thanh nào Quorvane đọc được."},
      {{"private", "sign in", "login", "members-only", "cookies"},
       "Video này cần đăng nhập hoặc ở chế độ riêng tư. Hãy tải file về máy rồi chọn file."},
      {{"live event", "is live", "premieres"},
       "Video đang phát trực tiếp hoặc chưa công chiếu. Hãy thử lại khi đã có bản ghi."},
      {{"404", "unavailable", "removed", "not available"},
       "Không tìm thấy video: link có thể đã bị xoá hoặc bị chặn ở khu vực này."},
      {{"max-filesize", "larger than max"}, "Âm thanh trong link lớn hơn 500 MB. Hãy tải về, cắt nhỏ rồi chọn file."},
      {{"unable to download", "timed out", "connection", "network"},
       "Mất kết nối khi lấy âm thanh. Hãy kiểm tra mạng rồi thử lại."},
  };
  // Matching ignores case and the first row with any matching needle wins. A line that holds both
  // "private" and "network" therefore gets the sign-in message.
  std::string lower = text::to_lower(line);
  for (const auto& row : rows)
    for (const char* needle : row.any)
      if (lower.find(needle) != std::string::npos) return row.answer;
  return "Không lấy được âm thanh từ link này. Hãy thử link khác hoặc tải file về rồi chọn file.";
}

std::string clean_name(std::string_view title) {
  std::string replaced;
  replaced.reserve(title.size());
  for (std::size_t at = 0; at < title.size();) {
    auto [scalar, length] = text::decode_at(title, at);
    // Control scalars and ASCII characters reserved in file names become spaces. For example,
    // "a/b:c" becomes "a b c" before white space is collapsed and the result is cut to 120
    // scalars.
    bool control = scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F);
    bool reserved = scalar < 0x80 && std::string_view("/\\:*?\"<>|").find(static_cast<char>(scalar)) != std::string_view::npos;
    if (control || reserved) replaced.push_back(' ');
    else replaced.append(title.substr(at, length));
    at += length;
  }
  std::string name(text::first_scalars(text::collapse_white_space(replaced), 120));
  return name.empty() ? std::string(kDefaultName) : name;
}

Result<fs::path> downloads_dir() {
  QV_TRY(cache, app_cache());
  return cache / "links";
}

asio::awaitable<Result<file_job::AudioFile>> fetch(fs::path links, fs::path tool, std::string link, Progress progress) {
  std::error_code ignored;
  // The whole folder is removed and made again, so files from an earlier download never remain.
  fs::remove_all(links, ignored);
  std::error_code made;
  fs::create_directories(links, made);
  if (made) co_return fail(os_error_text(made.value()));
  if (progress) progress(LinkProgress{"downloading", 0});

  // A cancel that came while the tool was being prepared ends the call before the tool runs.
  if (CANCELLED.load()) co_return fail(kCancelled);

  Pipe out, err;
  int fds[2];
  // The pipes are close-on-exec. The tool still gets its ends, because dup2 onto 1 and 2 makes
  // copies without that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return fail(kCannotRun + os_error_text(errno));
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) co_return fail(kCannotRun + os_error_text(errno));
  err.read = fds[0], err.write = fds[1];

  std::vector<std::string> argv = tool_arguments(links, link);
  argv.insert(argv.begin(), tool.string());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  {
    platform::SpawnSetup setup;
    // The tool's stdin reads /dev/null, so it can never wait on the terminal.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write, 2);
    setup.close_others();
    // Its own process group, so a cancel reaches every process the tool starts.
    short flags = 0;
    posix_spawnattr_getflags(&setup.attr, &flags);
    posix_spawnattr_setflags(&setup.attr, flags | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    // The lock is held across the spawn and the registration, so a cancel either sees no group or
    // the new one, never a group that is running but unregistered.
    std::lock_guard guard(FETCHING_LOCK);
    rc = ::posix_spawn(&pid, raw[0], &setup.actions, &setup.attr, raw.data(), environ);
    if (rc == 0) FETCHING.group = pid;
  }
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;
  if (rc != 0) {
    empty_folder(links);
    co_return fail(kCannotRun + os_error_text(rc));
  }
  // A cancel between the check above and the registration.
  if (CANCELLED.load()) cancel_link_audio();

  std::optional<std::string> error_line;
  int err_fd = err.read;
  // Stderr is drained on its own thread, so a full stderr pipe cannot stall the tool while stdout
  // is read. Only the last "ERROR" line is kept.
  std::thread error_reader([err_fd, &error_line] {
    read_lines(err_fd, [&](std::string_view line) {
      if (line.substr(0, 5) == "ERROR") error_line = std::string(line);
    });
  });

  Heard heard;
  int out_fd = out.read;
  // `heard`, `progress` and `error_reader` are captured by reference. They live in this frame,
  // which waits for the job to return.
  auto job = [out_fd, pid, &heard, &progress, &error_reader]() {
    read_lines(out_fd, [&](std::string_view line) { hear_line(line, heard, progress); });
    // The tool has ended (or closed its output): wait for it without reaping, so the group id cannot
    // be reused before the rest of the group is killed.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard guard(FETCHING_LOCK);
      // The group is cleared before the kill, so a later cancel cannot signal a group id that
      // might be reused after reaping.
      FETCHING.group = 0;
      ::kill(-pid, SIGKILL);  // whatever the tool left behind
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Joined only after the group is killed, so every holder of the stderr pipe is gone and the
    // reader can finish.
    error_reader.join();
    return status;
  };
  int status = co_await runtime::blocking(std::move(job));

  auto failed = [&](std::string text) -> Result<file_job::AudioFile> {
    empty_folder(links);
    return fail(std::move(text));
  };
  // Checked before the cancel flag, because a too-long clip sets that flag itself. It must still
  // be reported as too long, not as cancelled.
  if (heard.too_long) co_return failed(kTooLong);
  if (CANCELLED.load()) co_return failed(kCancelled);
  bool exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A missing path, a nonzero exit or a file outside the folder all fail, with the message chosen
  // from the last error line.
  if (!heard.file || !exited_ok || !is_our_file(links, *heard.file))
    co_return failed(friendly_error(error_line ? *error_line : "is live"));

  fs::path file = fs::path(*heard.file).lexically_normal();
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  // Without a usable extension, "m4a" is assumed.
  if (extension.empty() || !text::valid_utf8(extension)) extension = "m4a";
  std::string name = clean_name(heard.title) + "." + extension;
  auto answer = file_job::AudioFile::fetched(file, std::move(name), heard.duration, link);
  if (!answer) co_return failed(answer.error());
  co_return answer;
}

asio::awaitable<Result<file_job::AudioFile>> fetch_link_audio(std::string url, Progress progress) {
  std::string link(text::trim(url));
  // Only http and https links without any white space pass. The check runs after trimming, so
  // surrounding spaces are allowed.
  bool scheme = link.starts_with("https://") || link.starts_with("http://");
  if (!scheme || holds_white_space(link)) co_return fail(kBadLink);

  {
    std::lock_guard guard(FETCHING_LOCK);
    // A second call while one holds the slot, even one still provisioning the tool, gets `kBusy`.
    if (FETCHING.taken) co_return fail(kBusy);
    FETCHING.taken = true;
  }
  Release release;
  // Cleared after the slot is taken, so a cancel aimed at an earlier call does not stop this one.
  CANCELLED.exchange(false);

  auto tools = tools_dir();
  if (!tools) co_return fail(tools.error());
  auto preparing = [progress](std::uint8_t percent) {
    if (progress) progress(LinkProgress{"preparing", percent});
  };
  auto tool = co_await ensure_tool(*tools, preparing, CANCELLED);
  if (!tool) co_return fail(tool.error());

  auto links = downloads_dir();
  if (!links) co_return fail(links.error());
  co_return co_await fetch(*links, *tool, link, progress);
}

std::vector<shell::Command> commands() {
  return {
      shell::async_command(
          "fetch_link_audio", {shell::text("url"), shell::channel("onProgress")},
          [](shell::Invocation call) -> asio::awaitable<Result<ordered_json>> {
            shell::ProgressSender sender = call.args.channel("onProgress");
            // Progress that fails to send is ignored, so the download goes on.
            Progress progress = [sender](const LinkProgress& item) { (void)sender.send(to_json(item)); };
            auto answer = co_await fetch_link_audio(call.args.text("url"), progress);
            if (!answer) co_return fail(answer.error());
            co_return file_job::to_json(*answer);
          }),
      shell::sync_command("cancel_link_audio", {},
                          [](shell::Invocation&) -> Result<ordered_json> {
                            // This returns at once. The running fetch notices the cancel and ends
                            // with its own error.
                            cancel_link_audio();
                            return ordered_json(nullptr);
                          }),
  };
}

}  // namespace quorvane::link_audio
