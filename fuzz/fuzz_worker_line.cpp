// Worker lines: sample payloads, the line reader over a descriptor, and each line read as the
// desktop reads the worker's output in src/speech/worker.cpp: a connection line checked as UTF-8, a
// trailing "\r" dropped, parsed as JSON and looked at by type; a stdout line made valid UTF-8 and
// read for the ready port. Those steps are repeated here, since that file needs the whole
// application to build.
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/base64.hpp"
#include "base/worker_line.hpp"
#include "fuzz_support.hpp"

using quorvane::json;
namespace worker = quorvane::worker;

namespace {

void check_samples(std::string_view pcm) {
  auto decoded = quorvane::base64::decode(pcm);
  auto samples = worker::decode_samples(pcm);
  if (auto* bytes = std::get_if<std::string>(&decoded)) {
    // Decoding is strict, so the text is the one encoding of its bytes.
    FUZZ_CHECK(quorvane::base64::encode(bytes->data(), bytes->size()) == pcm);
    FUZZ_CHECK(samples.has_value() == (bytes->size() % sizeof(float) == 0));
  } else {
    FUZZ_CHECK(!samples);
  }
  if (!samples) return;
  FUZZ_CHECK(worker::encode_samples(samples->data(), samples->size()) == pcm);
  // The capture sender's line for these samples reads back as one audio message.
  std::string line = worker::audio_line("microphone", samples->data(), samples->size(), 12.5);
  FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1);
  json message = json::parse(line, nullptr, false);
  FUZZ_CHECK(message.is_object() && message["type"] == "audio" && message["pcm"] == pcm);
}

// What the connection reader does with one line.
void read_connection_line(std::string raw) {
  if (!g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) return;
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  json message = json::parse(raw, nullptr, false);
  if (message.is_discarded()) return;
  if (message.is_object()) {
    (void)(message.value("type", json()) == "connected");
    auto type = message.find("type");
    if (type != message.end() && type->is_string()) (void)(*type == "soniox_key_request");
    // Members the worker reads from a line: its audio samples.
    auto pcm = message.find("pcm");
    if (pcm != message.end() && pcm->is_string()) check_samples(pcm->get_ref<const std::string&>());
  }
  // Written again, it is still one line that reads back the same.
  std::string line = worker::line_of(message);
  FUZZ_CHECK(line.back() == '\n' && line.find('\n') == line.size() - 1);
  FUZZ_CHECK(json::parse(line, nullptr, false) == message);
}

// What the stdout reader does with one line.
void read_stdout_line(const std::string& raw) {
  gchar* valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  std::string text(valid);
  g_free(valid);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  // ready_port
  json value = json::parse(text, nullptr, false);
  if (!value.is_object() || value.value("type", json()) != "ready") return;
  auto port = value.find("port");
  if (port == value.end() || !port->is_number_integer()) return;
  if (port->is_number_unsigned()) (void)static_cast<unsigned short>(port->get<std::uint64_t>() & 0xFFFF);
  else (void)static_cast<unsigned short>(port->get<std::int64_t>() & 0xFFFF);
}

// The input split at its line feeds, as the reader should hand it out.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::vector<std::string> read_lines(std::string_view body, std::size_t max_line) {
  std::vector<std::string> lines;
  int fd = ::memfd_create("fuzz-worker-lines", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(worker::write_all(fd, body).ok());
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);
  worker::LineReader reader(fd, max_line);
  while (auto line = reader.next()) {
    lines.push_back(std::move(*line));
    FUZZ_CHECK(lines.size() <= body.size() + 1);
  }
  FUZZ_CHECK(!reader.next());  // the end stays the end
  ::close(fd);
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t limit = in.byte();
  std::string_view body = in.rest();

  check_samples(body);

  // Small limits make the reader give up on long lines; the product's limit never does here.
  const std::size_t max_line = limit == 0xFF ? worker::kMaxLineBytes : limit * 37u;
  auto lines = read_lines(body, max_line);
  auto expected = lines_of(body);
  FUZZ_CHECK(lines.size() <= expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) FUZZ_CHECK(lines[i] == expected[i]);
  // Stopping early is only for a line longer than the limit.
  if (lines.size() < expected.size()) FUZZ_CHECK(expected[lines.size()].size() > max_line);

  for (auto& line : lines) {
    read_connection_line(line);
    read_stdout_line(line);
  }
  return 0;
}
