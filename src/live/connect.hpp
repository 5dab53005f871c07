// The live listening connection to the realtime speech service: the service's addresses (cached
// for the whole process, fresh for half an hour, a stale list standing in when a lookup fails),
// staggered TCP attempts with IPv4 first, TLS with the platform's trust store and a check of the
// host's name, and the websocket upgrade that carries the speech key. One TLS context serves every
// connection; a connection's reads, writes and timers share one strand (the socket's executor).
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::live_hear {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Its executor is the connection's strand: run everything that touches it there.
using Socket = beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// Error texts of the connection.
inline constexpr const char* kLookupTimeout = "lookup_timeout";
inline constexpr const char* kConnectFailed = "connect_failed";
inline constexpr const char* kHandshakeTimeout = "handshake_timeout";

struct Connection {
  std::unique_ptr<Socket> socket;  // TLS done; the websocket is upgraded by upgrade()
  json timings;                    // {"ipv6", "lookup_ms", "tcp_ms", "tls_ms"}; upgrade() adds to "tls_ms"
  std::chrono::steady_clock::duration handshake_left{};  // what remains of the TLS + upgrade limit
  std::string host;                // the service's host name (SNI, certificate name, Host header)
  std::string port;
  std::string target;              // "/transcribe-websocket"
};

// A host-name lookup: (host, port) -> addresses, or the system's error text. Tests put in lookups
// that never answer or give chosen addresses; TCP attempts are always real.
using Resolver = std::function<asio::awaitable<Result<Endpoints>>(std::string host, std::string port)>;

// The waits of the connection. Production uses these; tests shorten them.
struct ConnectSettings {
  std::chrono::milliseconds fresh_for{1'800'000};  // a cached list is used without lookup
  std::chrono::milliseconds first_lookup{8'000};   // lookup limit with nothing cached
  std::chrono::milliseconds stale_lookup{3'000};   // lookup limit over a stale list
  std::chrono::milliseconds stagger{250};          // between the starts of TCP attempts
  std::chrono::milliseconds attempt{5'000};        // one TCP attempt's limit
  std::chrono::milliseconds handshake{8'000};      // TLS handshake and websocket upgrade together
  std::chrono::milliseconds idle{20'000};          // an upgraded stream that hears nothing this long ends;
                                                   // a keep-alive ping goes out at half of it
  Resolver resolve;                                // empty: the system's asynchronous resolver
};
ConnectSettings& connect_settings();

// The process-wide TLS client context, built on first use: the platform's trust store (OpenSSL's
// default verify paths), TLS 1.2 and 1.3, peer verification.
std::shared_ptr<asio::ssl::context> TLS();

// Lookup (through the cache), staggered TCP attempts, TCP_NODELAY, TLS (SNI, peer and host-name
// verification). The pair's second member is the step's duration in whole milliseconds.
asio::awaitable<std::pair<Result<Connection>, std::int64_t>> connect();
// The websocket upgrade to the endpoint's target with "Authorization: Bearer <api_key>", within
// `handshake_left` ("handshake_timeout" / "handshake: ..."); then the stream's idle limit with
// keep-alive pings. The key never appears in an error text or a log line.
asio::awaitable<Result<void>> upgrade(Connection& connection, std::string api_key);

// The service's addresses: the cached list while fresh, else a lookup (limited; a stale list stands
// in when it fails).
asio::awaitable<Result<Endpoints>> addresses();
// Stores a resolved list, IPv4 first (resolver order kept within each family); an empty one is
// dropped.
void keep_addresses(Endpoints list);
// Empties the cache (tests).
void forget_addresses();

// The warm-up thread's body (blocking): builds the TLS context and fills the address cache with
// the system resolver; silent on failure.
void warm_up();

}  // namespace quorvane::live_hear
