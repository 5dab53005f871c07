// Worker-protocol throughput and latency: "audio" lines of 100 ms blocks (1,600 float samples,
// Base64, compact JSON) encoded and parsed on one core, and one block from encoding on the desktop
// side to decoded samples on the worker side over loopback TCP, against a raw socket write of the
// same bytes as the floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "src/speech/worker_protocol.hpp"

namespace {

using namespace quorvane;

std::vector<float> block() {
  std::vector<float> samples(1600);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.17f * i);
  return samples;
}

void BM_EncodeAudioLine(benchmark::State& state) {
  auto samples = block();
  for (auto _ : state) {
    auto line = worker::audio_line("microphone", samples.data(), samples.size(), 1'800'000'000.25);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("lines/s = blocks of 100 ms");
}
BENCHMARK(BM_EncodeAudioLine);

void BM_ParseAudioLine(benchmark::State& state) {
  auto samples = block();
  auto line = worker::audio_line("microphone", samples.data(), samples.size(), 1'800'000'000.25);
  for (auto _ : state) {
    json message = json::parse(line);
    auto decoded = worker::decode_samples(message["pcm"].get_ref<const std::string&>());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAudioLine);

// A connected loopback TCP pair with no-delay on both ends.
std::pair<int, int> loopback_pair() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int a = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int b = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  int on = 1;
  for (int fd : {a, b}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {a, b};
}

// One block per iteration; the far side answers one byte once it holds the block, so each
// iteration is one way of the block plus one byte back.
template <bool Protocol>
void loopback(benchmark::State& state) {
  auto [near, far] = loopback_pair();
  auto samples = block();
  std::string raw = worker::audio_line("microphone", samples.data(), samples.size(), 1'800'000'000.25);
  std::thread reader([far = far, size = raw.size()] {
    worker::LineReader lines(far);
    std::string buffer(size, '\0');
    for (;;) {
      if constexpr (Protocol) {
        auto line = lines.next();
        if (!line) return;
        json message = json::parse(*line);
        auto decoded = worker::decode_samples(message["pcm"].get_ref<const std::string&>());
        benchmark::DoNotOptimize(decoded);
      } else {
        std::size_t got = 0;
        while (got < size) {
          ssize_t n = ::read(far, buffer.data() + got, size - got);
          if (n <= 0) return;
          got += static_cast<std::size_t>(n);
        }
      }
      char ack = 1;
      if (::write(far, &ack, 1) != 1) return;
    }
  });
  worker::Link link;
  {
    auto held = link.lock();
    (*held)->emplace(near);
  }
  for (auto _ : state) {
    if constexpr (Protocol) {
      auto line = worker::audio_line("microphone", samples.data(), samples.size(), 1'800'000'000.25);
      (void)worker::write_line(link, line);
    } else {
      (void)worker::write_all(near, raw);
    }
    char ack;
    if (::read(near, &ack, 1) != 1) break;
  }
  {
    auto held = link.lock();
    (*held)->reset();  // closes `near`; the reader sees the end
  }
  reader.join();
  ::close(far);
  state.SetItemsProcessed(state.iterations());
}

void BM_LoopbackBlockProtocol(benchmark::State& state) { loopback<true>(state); }
void BM_LoopbackBlockRawFloor(benchmark::State& state) { loopback<false>(state); }
BENCHMARK(BM_LoopbackBlockProtocol)->UseRealTime();
BENCHMARK(BM_LoopbackBlockRawFloor)->UseRealTime();

}  // namespace
