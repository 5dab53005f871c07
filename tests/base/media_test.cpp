// The FFmpeg layer over real FFmpeg: files and bytes made at test time with the ffmpeg program.
#include "base/media.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ffmpeg.hpp"
#include "tests/support/temp_folder.hpp"

namespace quorvane::media {
namespace {

namespace fs = std::filesystem;
using test_support::ffmpeg;
using test_support::read_file;
using test_support::TempFolder;

fs::path tone(const TempFolder& folder, const std::string& name, const std::vector<std::string>& codec) {
  fs::path out = folder.path / name;
  std::vector<std::string> args = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=22050"};
  args.insert(args.end(), codec.begin(), codec.end());
  args.push_back(out.string());
  EXPECT_TRUE(ffmpeg(args)) << name;
  return out;
}

TEST(MediaTest, AFileAndTheSameBytesInMemoryGiveTheSameTrack) {
  TempFolder folder;
  // FFmpeg's M4A keeps its description at the end: reading it takes the source's seeks and size.
  fs::path m4a = tone(folder, "talk.m4a", {"-c:a", "aac"});
  auto from_file = Input::open_file(m4a);
  auto from_bytes = Input::open(Source::bytes(read_file(m4a)), "talk.m4a");
  for (auto* input : {&from_file, &from_bytes}) {
    ASSERT_TRUE(input->has_value());
    ASSERT_TRUE((*input)->find_stream_info());
    auto track = (*input)->default_track();
    ASSERT_TRUE(track);
    const AVCodecParameters* codec = (*input)->codec_parameters(*track);
    EXPECT_EQ(codec->codec_id, AV_CODEC_ID_AAC);
    EXPECT_EQ(codec->sample_rate, 22050);
    EXPECT_EQ(codec->ch_layout.nb_channels, 1);
    EXPECT_GT(codec->extradata_size, 0);  // the AudioSpecificConfig
    const AVStream* stream = (*input)->stream(*track);
    double seconds = static_cast<double>(stream->duration) * stream->time_base.num / stream->time_base.den;
    EXPECT_NEAR(seconds, 2.0, 0.05);
  }
}

TEST(MediaTest, OnlyRegularFilesAreOpened) {
  TempFolder folder;
  fs::path fifo = folder.path / "talk.mp3";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would hold a plain open forever.
  EXPECT_EQ(Source::file(fifo), nullptr);
  EXPECT_EQ(Source::file(folder.path), nullptr);
  EXPECT_EQ(Source::file(folder.path / "missing.mp3"), nullptr);
  EXPECT_FALSE(Input::open_file("/dev/zero"));
}

// A listening socket on loopback that counts the connections made to it and closes each at once,
// so a client that got through fails instead of waiting for an answer.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::atomic<int> connections = 0;
  std::atomic<bool> stop = false;
  std::thread thread;
  Listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    thread = std::thread([this] {
      while (!stop) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 50) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
          ++connections;
          ::close(c);
        }
      }
    });
  }
  ~Listener() {
    stop = true;
    thread.join();
    ::close(fd);
  }
};

std::string playlist(const std::vector<std::string>& entries) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (auto& entry : entries) text += "#EXTINF:2.0,\n" + entry + "\n";
  return text + "#EXT-X-ENDLIST\n";
}

// Playlist bytes come from web sites: what they name must stay unopened, on disk and on the network.
TEST(MediaTest, APlaylistOpensNothingItNames) {
  TempFolder folder;
  fs::path segment = tone(folder, "segment.ts", {"-c:a", "aac", "-f", "mpegts"});
  fs::path mp3 = tone(folder, "segment.mp3", {"-c:a", "libmp3lame"});
  Listener listener;
  std::string http = "http://127.0.0.1:" + std::to_string(listener.port);
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"local segment", playlist({segment.string()})},
      {"local file url", playlist({"file://" + mp3.string()})},
      {"http segment", playlist({http + "/segment.ts"})},
      {"both", playlist({segment.string(), http + "/segment.ts"})},
      {"nested playlist", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=64000\n" + http + "/audio.m3u8\n"},
  };
  for (auto& c : cases) {
    for (const char* hint : {"list.m3u8", "list.mp3", ""}) {
      auto input = Input::open(Source::bytes(c.bytes), hint);
      if (!input) continue;  // refused outright: nothing was read
      input->find_stream_info();
      auto packet = Packet(av_packet_alloc());
      for (int i = 0; i < 20 && av_read_frame(input->format(), packet.get()) >= 0; ++i) av_packet_unref(packet.get());
      // Had the segment been read, its AAC or MP3 track would be here.
      for (unsigned i = 0; i < input->format()->nb_streams; ++i)
        EXPECT_EQ(input->codec_parameters(static_cast<int>(i))->sample_rate, 0) << c.name << " " << hint;
    }
    EXPECT_EQ(listener.connections, 0) << c.name;
  }
}

TEST(MediaTest, TheHintIsTheExtensionOfAUtf8Name) {
  struct Case {
    std::string path;
    std::optional<std::string> hint;
  } cases[] = {
      {"/music/talk.MP3", "MP3"},       {"talk.tar.m4a", "m4a"},       {"/home/u/.profile", std::nullopt},
      {"/music/talk", std::nullopt},    {"/mu.sic/talk", std::nullopt}, {"/music/talk.", std::nullopt},
      {"/m\xFFsic/talk.ogg", "ogg"},    {"/music/talk.o\xFFg", std::nullopt}, {"/nhạc/bài.mp3", "mp3"},
  };
  for (auto& c : cases) EXPECT_EQ(extension_hint(c.path), c.hint) << c.path;
}

}  // namespace
}  // namespace quorvane::media
