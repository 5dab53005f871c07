// What every stand-in server shares: a listener on 127.0.0.1 with an ephemeral port, an accept
// loop handing each connection to the server's own coroutine, and the thread that runs it all.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <thread>

namespace quorvane::standins {

class LoopbackServer {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;

  // Listens at once; connections are served once `start` runs the thread.
  LoopbackServer() {
    using boost::asio::ip::tcp;
    tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
  }
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void start(Serve serve) {
    boost::asio::co_spawn(io_, accept_loop(std::move(serve)), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Ends serving; the owner calls it before the state its connections use goes away.
  void stop() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return port_; }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::awaitable<void> accept_loop(Serve serve) {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      socket.set_option(boost::asio::ip::tcp::no_delay(true));
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  unsigned short port_ = 0;
};

}  // namespace quorvane::standins
