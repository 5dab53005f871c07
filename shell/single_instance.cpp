/*
 * Keeps one running process per identifier and user, decided by an exclusive flock on a lock file
 * in a private runtime folder. The first launch binds a Unix socket beside the lock and accepts
 * connections for as long as it runs. For each peer of the same user it reads a newline-ended JSON
 * line of arguments and working folder, acknowledges it with one byte and passes it to the
 * SecondLaunch callback. A later launch sends that line, waits for the acknowledgement and exits
 * with status 0 before any other plugin starts.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <thread>

#include "shell/runtime.hpp"

namespace quorvane::shell {

namespace fs = std::filesystem;
using boost::asio::local::stream_protocol;

namespace {

// lstat does not follow a symbolic link, so a link to a directory fails the S_ISDIR test; the
// folder must also belong to this user and grant no group or other permission bits.
bool private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Connects to the first instance and hands over; retries briefly while it is still binding.
Result<void> hand_over(const fs::path& socket_path, const std::vector<std::string>& arguments) {
  json message = {{"arguments", arguments}, {"cwd", fs::current_path().string()}};
  std::string line = message.dump() + "\n";
  // Up to 100 attempts 50 ms apart, about five seconds, cover a first instance that already holds
  // the lock but has not yet bound or listened; success needs the whole line sent and one
  // acknowledgement byte read.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(os_error("socket"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // MSG_NOSIGNAL turns a peer that closed early into a failed send instead of a SIGPIPE that
      // would end this process.
      bool sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
      char ack = 0;
      bool acked = sent && ::recv(fd, &ack, 1, 0) == 1;
      ::close(fd);
      if (acked) return {};
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("the running instance did not answer");
}

void serve(App& app, std::shared_ptr<stream_protocol::acceptor> acceptor, SecondLaunch callback) {
  // Each completion calls serve again to re-arm the accept, so the loop runs until the acceptor is
  // closed (operation_aborted); the captured shared acceptor keeps itself alive meanwhile.
  acceptor->async_accept([&app, acceptor, callback](boost::system::error_code ec, stream_protocol::socket peer) {
    if (!ec) {
      ucred cred{};
      socklen_t len = sizeof(cred);
      // SO_PEERCRED gives the connecting process's user; a peer of another user is dropped unread
      // when `peer` goes out of scope.
      bool same_user = ::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                       cred.uid == ::getuid();
      if (same_user) {
        auto socket = std::make_shared<stream_protocol::socket>(std::move(peer));
        // The streambuf is capped at 64 KiB, so a longer line fails the read and the handler
        // returns without acknowledging or calling back.
        auto buffer = std::make_shared<boost::asio::streambuf>(64 * 1024);
        boost::asio::async_read_until(
            *socket, *buffer, '\n', [&app, socket, buffer, callback](boost::system::error_code rec, std::size_t) {
              if (rec) return;
              std::string line((std::istreambuf_iterator<char>(&*buffer)), std::istreambuf_iterator<char>());
              // Bad JSON parses to a discarded value, which is not an object, so the callback then
              // gets no arguments and an empty cwd.
              json message = json::parse(line, nullptr, false);
              std::vector<std::string> arguments;
              std::string cwd;
              if (message.is_object()) {
                if (message.contains("arguments") && message["arguments"].is_array())
                  for (auto& a : message["arguments"])
                    if (a.is_string()) arguments.push_back(a.get<std::string>());
                if (message.contains("cwd") && message["cwd"].is_string()) cwd = message["cwd"].get<std::string>();
              }
              boost::system::error_code ignored;
              // The acknowledgement goes out before the callback runs, so the second launch may
              // exit while this one still handles its arguments; a write error is ignored.
              boost::asio::write(*socket, boost::asio::buffer("k", 1), ignored);
              callback(app, std::move(arguments), std::move(cwd));
            });
      }
    }
    if (ec != boost::asio::error::operation_aborted) serve(app, acceptor, callback);
  });
}

}  // namespace

Result<fs::path> runtime_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && private_folder(runtime))
    return fs::path(runtime);
  // For uid 1000 under /tmp this is /tmp/quorvane-1000; a folder that already exists passes mkdir
  // through EEXIST but must still pass the private_folder check below.
  fs::path dir = fs::temp_directory_path() / ("quorvane-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error("mkdir"));
  if (!private_folder(dir)) return fail(dir.string() + " is not a private folder of this user");
  return dir;
}

SingleInstance::SingleInstance(std::string identifier, SecondLaunch callback)
    : identifier_(std::move(identifier)), callback_(std::move(callback)) {}

Result<void> SingleInstance::initialize(App& app) {
  QV_TRY(dir, runtime_folder());
  fs::path lock_path = dir / (identifier_ + ".lock");
  fs::path socket_path = dir / (identifier_ + ".sock");
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return fail(os_error("open lock"));
  // EWOULDBLOCK means another process holds the lock; any other flock error fails initialization
  // without handing over. lock_fd_ stays open afterwards, which keeps the lock held.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(os_error("flock"));
    // Another instance runs: hand over and end here, before any other plugin or window.
    if (auto sent = hand_over(socket_path, app.arguments()); !sent) return sent;
    // _Exit skips atexit handlers and static destructors, so stdio buffers are flushed by hand
    // first.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // The lock is ours, so a socket file left behind by a crashed instance is stale.
  ::unlink(socket_path.c_str());
  auto acceptor = std::make_shared<stream_protocol::acceptor>(runtime::io());
  boost::system::error_code ec;
  acceptor->open(stream_protocol(), ec);
  if (!ec) acceptor->bind(stream_protocol::endpoint(socket_path.string()), ec);
  // The socket file is narrowed to owner-only before listen, on top of the peer-user check made at
  // accept.
  if (!ec) ::chmod(socket_path.c_str(), 0600);
  if (!ec) acceptor->listen(16, ec);
  if (ec) return fail("single instance socket: " + ec.message());
  serve(app, acceptor, callback_);
  return {};
}

}  // namespace quorvane::shell
