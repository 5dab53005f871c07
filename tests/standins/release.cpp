/*
 * Serves scripted HTTP or HTTPS answers per path on the loopback address, and builds a versioned
 * release layout on top of them. FileServer hands serve to a LoopbackServer. Each accepted socket
 * may first get a TLS handshake; answer then reads one request head, counts the path, copies the
 * scripted FileAnswer (or a 404), and writes it out with the stalls, piece sizes, chunking and
 * cuts it asks for. The answers and counts maps are shared between test threads and serving
 * coroutines, so every access takes lock_. ReleaseServer owns a FileServer, hashes the tool bytes
 * and publishes a sums file and the tool.
 */
#include "tests/standins/release.hpp"

#include <openssl/evp.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <istream>
#include <sstream>

namespace quorvane::standins {

namespace asio = boost::asio;
using asio::use_awaitable;

// Hashes with OpenSSL's one-shot EVP_Digest. For SHA-256 the length comes back as 32, so the
// result is 64 hex characters, high nibble first for each byte.
std::string sha256_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += {digits[out[i] >> 4], digits[out[i] & 15]};
  return hex;
}

// Lives behind tls_, so a null tls_ means plain HTTP. The context is loaded once in the
// constructor, before any connection can use it.
struct FileServer::Tls {
  asio::ssl::context context{asio::ssl::context::tls_server};
};

TlsFiles TlsFiles::make(const std::string& folder) {
  TlsFiles files{folder + "/cert.pem", folder + "/key.pem"};
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                        files.key + "' -out '" + files.certificate + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("openssl could not make a certificate (the Debian package openssl)");
  return files;
}

FileServer::FileServer() {
  // The handler captures this, so the destructor stops the server before members go away, since
  // every connection's coroutine uses the maps and the lock.
  server_.start([this](asio::ip::tcp::socket socket) { return serve(std::move(socket)); });
}

FileServer::FileServer(const TlsFiles& tls) : tls_(std::make_shared<Tls>()) {
  // Certificate and key are loaded before start, so no connection meets an empty context. A file
  // that cannot be loaded makes the constructor throw.
  tls_->context.use_certificate_chain_file(tls.certificate);
  tls_->context.use_private_key_file(tls.key, asio::ssl::context::pem);
  server_.start([this](asio::ip::tcp::socket socket) { return serve(std::move(socket)); });
}

FileServer::~FileServer() { server_.stop(); }

std::string FileServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_.port());
}

void FileServer::set(const std::string& path, FileAnswer answer) {
  std::lock_guard guard(lock_);
  // Replaces any earlier answer for the path. A connection already past its lookup keeps the copy
  // it took.
  answers_[path] = std::move(answer);
}

int FileServer::requests(const std::string& path) const {
  std::lock_guard guard(lock_);
  auto it = counts_.find(path);
  // A path never requested gives 0 without adding an entry.
  return it == counts_.end() ? 0 : it->second;
}

int FileServer::total_requests() const {
  std::lock_guard guard(lock_);
  int total = 0;
  for (auto& [path, count] : counts_) total += count;
  return total;
}

asio::awaitable<void> FileServer::serve(asio::ip::tcp::socket socket) {
  try {
    // A plain connection passes the same socket as both stream and raw socket. Exceptions from the
    // handshake or any I/O end only this connection.
    if (!tls_) {
      co_await answer(socket, socket);
      co_return;
    }
    // The ssl stream holds a reference to the socket, which lives in this coroutine frame for the
    // whole exchange.
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls_->context);
    co_await stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
    co_await answer(stream, socket);
  } catch (const std::exception&) {
    // The client went away, or refused the handshake.
  }
}

template <class Stream>
asio::awaitable<void> FileServer::answer(Stream& stream, asio::ip::tcp::socket& socket) {
  {
    asio::streambuf head;
    // Reads up to the end of the headers, and any request body is left unread. Only the method and
    // target of the request line are parsed.
    co_await asio::async_read_until(stream, head, "\r\n\r\n", use_awaitable);
    std::istream lines(&head);
    std::string method, target;
    lines >> method >> target;
    // Drops the query, so "/a?x=1" is counted and looked up as "/a".
    std::string path = target.substr(0, target.find('?'));
    FileAnswer answer;
    {
      std::lock_guard guard(lock_);
      // Counting happens before the lookup, so requests for unknown paths are counted too.
      ++counts_[path];
      auto it = answers_.find(path);
      if (it == answers_.end()) answer.status = 404, answer.body = "not here";
      else answer = it->second;
    }
    // One timer serves both the stall before the head and the gap before each piece; a zero or
    // negative wait returns at once.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = [&](std::chrono::milliseconds wait) -> asio::awaitable<void> {
      if (wait.count() <= 0) co_return;
      timer.expires_after(wait);
      co_await timer.async_wait(use_awaitable);
    };
    co_await pause(answer.stall);

    std::ostringstream out;
    // The reason phrase is always "Status". Connection: close is sent because each connection
    // carries one request.
    out << "HTTP/1.1 " << answer.status << " Status\r\nConnection: close\r\nContent-Type: " << answer.content_type
        << "\r\n";
    if (!answer.location.empty()) out << "Location: " << answer.location << "\r\n";
    // A chunk size above 0 selects chunked encoding and leaves out Content-Length.
    if (answer.chunk > 0) out << "Transfer-Encoding: chunked\r\n";
    else out << "Content-Length: " << answer.body.size() << "\r\n";
    out << "\r\n";
    co_await asio::async_write(stream, asio::buffer(out.str()), use_awaitable);
    // A HEAD request gets the same head, including the full body's Content-Length, but no body.
    if (method == "HEAD") co_return;

    // Example: a 10-byte body with cut_after 4 and piece 3 writes 3 bytes, then 1, then closes.
    // With chunk 0 and piece 0 the step becomes 1.
    std::size_t limit = answer.cut_after.value_or(answer.body.size());
    std::size_t step = answer.chunk > 0 ? answer.chunk : std::max<std::size_t>(1, answer.piece);
    for (std::size_t at = 0; at < std::min(limit, answer.body.size());) {
      co_await pause(answer.gap);
      std::size_t n = std::min({step, answer.body.size() - at, limit - at});
      std::string piece = answer.body.substr(at, n);
      if (answer.chunk > 0) {
        std::ostringstream size;
        // Each chunk is prefixed with its size in hex, so 26 bytes give "1a\r\n".
        size << std::hex << n << "\r\n";
        piece = size.str() + piece + "\r\n";
      }
      co_await asio::async_write(stream, asio::buffer(piece), use_awaitable);
      at += n;
    }
    if (answer.cut_after) {
      // Closing the raw socket skips the final zero chunk and any TLS close, so the client sees a
      // body that ends early.
      socket.close();
      co_return;
    }
    if (answer.chunk > 0) co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), use_awaitable);
    boost::system::error_code ignored;
    // A half-close sends FIN after the body, and its error is ignored. The socket closes fully
    // when the coroutine frame ends.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
}

ReleaseServer::ReleaseServer(std::string version_, std::string tool_name_, std::string tool_bytes_, const TlsFiles* tls)
    : own_(tls ? std::make_unique<FileServer>(*tls) : std::make_unique<FileServer>()),
      version(std::move(version_)),
      tool_name(std::move(tool_name_)),
      tool_bytes(std::move(tool_bytes_)),
      files(*own_) {
  // Keeps the digest for tests, then publishes the sums list and the tool bytes at their versioned
  // paths.
  digest = sha256_hex(tool_bytes);
  FileAnswer sums;
  sums.content_type = "text/plain";
  sums.body = sums_for(digest);
  files.set(sums_path(), sums);
  FileAnswer tool;
  tool.body = tool_bytes;
  files.set(tool_path(), tool);
}

std::string ReleaseServer::sums_for(const std::string& hex) const {
  // Builds three lines, each a 64-character digest, two spaces and a name. The tool's line sits
  // between two others with fixed digests. The hex comes from the caller, so a test can publish a
  // sum that differs from digest.
  return std::string(64, 'a') + "  yt-dlp.tar.gz\n" + hex + "  " + tool_name + "\n" + std::string(64, 'b') +
         "  yt-dlp_macos\n";
}

}  // namespace quorvane::standins
