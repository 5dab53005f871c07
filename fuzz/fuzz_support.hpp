// What every fuzz target shares: reading the input piece by piece, and a check that stops the run
// with a stack when a property does not hold.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                                         \
  do {                                                                                           \
    if (!(cond)) {                                                                               \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                              \
    }                                                                                            \
  } while (0)

namespace fuzz {

// The input taken from the front: single bytes for choices, the rest as text.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : text_(reinterpret_cast<const char*>(data), size) {}
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }
  // The next byte, 0 once the input is used up.
  std::uint8_t byte() {
    if (text_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }
  std::string_view take(std::size_t n) {
    auto taken = text_.substr(0, n);
    text_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

// `text` cut at every `separator`: the separate files of one input.
inline std::vector<std::string_view> sections(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

// Chunk sizes from a seed, so a stream is read the same way on every run of one input.
class Splitter {
 public:
  Splitter(std::uint32_t seed, unsigned max_bits) : state_(seed | 1), max_bits_(max_bits) {}
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    unsigned bits = state_ % (max_bits_ + 1);
    return (state_ >> 8) & ((1u << bits) - 1);
  }

 private:
  std::uint32_t state_;
  unsigned max_bits_;
};

}  // namespace fuzz
