// Stand-ins for the places link audio downloads from: the tool's release downloads (a versioned
// "SHA2-256SUMS" and the tool file) and a media server holding audio for the tool itself. Both are
// one small HTTP/1.1 file server on 127.0.0.1 whose answers per path are scripted, with the faults a
// download must survive: chunked bodies, redirects, a stall before the head, a cut body, a slow
// drip, any status. It counts the requests per path.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/standins/loopback_server.hpp"

namespace quorvane::standins {

struct FileAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::string location;            // a redirect's target (status 3xx)
  std::size_t chunk = 0;           // > 0: sent chunked, pieces of this size, no length
  std::chrono::milliseconds stall{0};  // silence before the head
  std::chrono::milliseconds gap{0};    // silence before each piece (a slow drip)
  std::size_t piece = 64 * 1024;       // piece size for a body with a length
  std::optional<std::size_t> cut_after;  // drop the connection after this many body bytes
};

// A certificate for 127.0.0.1 and its key, made with the openssl program for one test run; the
// certificate is its own authority, for a client's CA file.
struct TlsFiles {
  std::string certificate, key;
  static TlsFiles make(const std::string& folder);
};

class FileServer {
 public:
  FileServer();
  explicit FileServer(const TlsFiles& tls);  // https
  ~FileServer();
  std::string base_url() const;  // "http://127.0.0.1:{port}", or https
  unsigned short port() const { return server_.port(); }

  void set(const std::string& path, FileAnswer answer);
  // Requests seen for a path (query left out).
  int requests(const std::string& path) const;
  int total_requests() const;

 private:
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  template <class Stream>
  boost::asio::awaitable<void> answer(Stream& stream, boost::asio::ip::tcp::socket& socket);

  struct Tls;
  std::shared_ptr<Tls> tls_;

  mutable std::mutex lock_;
  std::map<std::string, FileAnswer> answers_;
  std::map<std::string, int> counts_;
  LoopbackServer server_;
};

// The tool's release downloads: "/download/{version}/SHA2-256SUMS" and "/download/{version}/{name}".
class ReleaseServer {
  std::unique_ptr<FileServer> own_;  // first: `files` refers to it

 public:
  ReleaseServer(std::string version, std::string tool_name, std::string tool_bytes,
                const TlsFiles* tls = nullptr);
  std::string release_base() const { return files.base_url() + "/download"; }
  std::string sums_path() const { return "/download/" + version + "/SHA2-256SUMS"; }
  std::string tool_path() const { return "/download/" + version + "/" + tool_name; }
  // The sums list the project would publish for the tool (with another file's line around it).
  std::string sums_for(const std::string& digest) const;

  std::string version, tool_name, tool_bytes, digest;
  FileServer& files;
};

// SHA-256 of bytes as lower-case hex.
std::string sha256_hex(const std::string& bytes);

}  // namespace quorvane::standins
