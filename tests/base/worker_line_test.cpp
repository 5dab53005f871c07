/*
 * Checks LineReader splitting a descriptor's bytes into lines with a length cap, and the Base64
 * codec for float samples. Each test feeds a pipe from a writer thread and reads it on the test
 * thread.
 */
#include "base/worker_line.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

using namespace quorvane;
using namespace quorvane::worker;

TEST(WorkerLine, ALineLongerThanTheCapEndsTheStream) {
  ::signal(SIGPIPE, SIG_IGN);  // the writer finds the reading end gone
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    // A line of 17 MiB, which is over the cap; the 1 MiB line in the next test is within it.
    std::string text = "first\n" + std::string(17u << 20, 'x') + "\nafter\n";
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
  {
    LineReader lines(fds[0]);
    EXPECT_EQ(lines.next(), "first");
    auto long_line = lines.next();
    EXPECT_FALSE(long_line) << "a line of " << long_line->size() << " bytes was kept";
    // Once the long line is refused, the stream stays ended, so "after" is never returned.
    EXPECT_FALSE(lines.next()) << "reading went on after the stream ended";
  }
  ::close(fds[0]);
  writer.join();
}

TEST(WorkerLine, LinesWithinTheCapAndALastLineWithoutNewline) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([fd = fds[1]] {
    std::string text = "one\r\n\n" + std::string(1u << 20, 'y') + "\nlast";
    (void)write_all(fd, text);
    ::close(fd);
  });
  LineReader lines(fds[0]);
  // Only "\n" ends a line, so the "\r" is kept; an empty line is returned as an empty string, and
  // a last line without a newline still comes back.
  EXPECT_EQ(lines.next(), "one\r");
  EXPECT_EQ(lines.next(), "");
  EXPECT_EQ(lines.next(), std::string(1u << 20, 'y'));
  EXPECT_EQ(lines.next(), "last");
  EXPECT_FALSE(lines.next());
  writer.join();
  ::close(fds[0]);
}

TEST(WorkerLine, SamplesRoundTripAndEmptyPcmIsNoSamples) {
  // Empty text decodes to an empty sample list, not to a failure.
  auto none = decode_samples("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::vector<float> samples{1.0f, -0.5f, 0.25f};
  // Each float is four raw bytes, so 3 samples make 12 bytes and 16 Base64 characters.
  EXPECT_EQ(encode_samples(samples.data(), samples.size()), "AACAPwAAAL8AAIA+");
  EXPECT_EQ(decode_samples("AACAPwAAAL8AAIA+"), samples);
  EXPECT_FALSE(decode_samples("AACAPw"));  // not padded Base64
  EXPECT_FALSE(decode_samples("AACA"));    // three bytes: not a whole sample
}
