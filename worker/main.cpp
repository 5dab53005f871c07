// The speech worker program. Started by the desktop process with ASR_TOKEN and either
// SONIOX_API_KEY or SONIOX_MANAGED=1; prints {"type":"ready","port":N} once it listens on
// 127.0.0.1, serves the one desktop connection that presents the token, and ends with it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "base/worker_line.hpp"
#include "worker/voice.hpp"
#include "worker/worker.hpp"
#include "base/log.hpp"

using namespace quorvane;
using namespace quorvane::speech_worker;
using tcp = asio::ip::tcp;

namespace {

// An unset variable reads as an empty string, so callers cannot tell unset from empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Equal texts, compared without an early exit that would tell how much of a guess was right.
bool same_secret(const std::string& a, const std::string& b) {
  // Only a length mismatch can end the comparison early. After that, every byte pair is XORed into
  // diff, which stays zero only if all bytes match.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Holds what the accept loop and each greeting share: the single io_context, the acceptor that
// greet closes once a desk is accepted, the launch token, the settings handed to the Worker, and
// served, which lets only the first good hello through.
struct Listener {
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::string token;
  Settings settings;
  bool served = false;

  // A connection counts only once its first line is the hello with our token, within 5 s.
  Task<void> greet(tcp::socket socket) {
    auto desk = std::make_shared<Desk>(std::move(socket));
    // If no line arrives within 5 s, the timer closes the desk, which makes the pending read
    // return nothing. A cancelled wait carries an error, so the cancel below does not close it.
    asio::steady_timer limit(io);
    limit.expires_after(std::chrono::seconds(5));
    limit.async_wait([desk](boost::system::error_code error) {
      if (!error) desk->close();
    });
    auto line = co_await desk->read_line();
    limit.cancel();
    // Parsing with exceptions off yields a discarded value on bad JSON, which is not an object, so
    // malformed text is refused like a missing line.
    json hello = line ? json::parse(*line, nullptr, false) : json();
    bool good = !served && !token.empty() && hello.is_object() && hello.value("type", json()) == "hello" &&
                hello.value("token", json()).is_string() && same_secret(hello["token"].get<std::string>(), token);
    if (!good) {
      note("refused a connection without the launch token");
      desk->close();
      co_return;
    }
    // Set before any await, so a second greeting that finishes later sees served and is refused.
    // Closing the acceptor makes the accept loop end with an error.
    served = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    auto worker = std::make_shared<Worker>(io, desk, settings);
    co_await worker->serve();
    // When the one served connection ends, the io_context stops and main returns.
    io.stop();
  }

  Task<void> accept() {
    for (;;) {
      boost::system::error_code error;
      auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error));
      // Any accept error ends the loop, including the one caused by closing the acceptor after the
      // first good greeting.
      if (error) co_return;
      // Each connection is greeted in its own coroutine, so a connection that never sends its
      // hello does not hold up accepting others.
      asio::co_spawn(io, greet(std::move(socket)), logged{"desk greeting"});
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // With --voice the process runs the synthesizer instead and skips all listener setup.
  if (argc > 1 && std::string_view(argv[1]) == "--voice") return run_synthesizer_process();
  // Writing to a peer that has gone would otherwise raise SIGPIPE and end the process. With the
  // signal ignored, such writes fail with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  Settings settings;
  settings.api_key = env("SONIOX_API_KEY");
  // Managed mode is chosen explicitly, or whenever the key is empty or only whitespace. For
  // example, a key of two spaces turns managed mode on, and the key is then cleared.
  settings.managed = env("SONIOX_MANAGED") == "1" || settings.api_key.find_first_not_of(" \t\r\n") == std::string::npos;
  if (settings.managed) settings.api_key.clear();

  asio::io_context io(1);
  Listener listener{io, tcp::acceptor(io), env("ASR_TOKEN"), settings};
  boost::system::error_code error;
  // Port 0 lets the system pick a free port, which is read back from local_endpoint for the ready
  // line.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  listener.acceptor.open(endpoint.protocol(), error);
  if (!error) listener.acceptor.bind(endpoint, error);
  // Each step runs only if the previous one succeeded, so error holds the first failure.
  if (!error) listener.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    note("cannot listen: " + error.message());
    return 1;
  }
  // Setup continues anyway, because greet refuses every hello while the token is empty.
  if (listener.token.empty()) note("no ASR_TOKEN: every connection will be refused");
  // The ready line carries the chosen port and is flushed at once rather than left in the output
  // buffer.
  std::cout << worker::line_of(json{{"type", "ready"}, {"port", listener.acceptor.local_endpoint().port()}})
            << std::flush;
  asio::co_spawn(io, listener.accept(), logged{"desk listener"});
  io.run();
  return 0;
}
