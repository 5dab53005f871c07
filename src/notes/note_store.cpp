#include "src/notes/note_store.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <simdjson.h>
#include <system_error>
#include <thread>
#include <type_traits>

#include "base/json_keys.hpp"
#include "base/log.hpp"
#include "shell/runtime.hpp"
#include "src/app/app_folders.hpp"

namespace quorvane::note_store {
namespace fs = std::filesystem;

namespace {

// The platform's message with the error number, as the page shows it inside its own sentence.
std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

std::string os_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error(ec.value());
  return ec.message();
}

// Work split over threads only pays for itself on large files; below this, one thread.
constexpr std::size_t kParallelBytes = 1u << 20;
constexpr std::size_t kParallelElements = 64;

std::size_t worker_count() { return std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), 8); }

// Helper threads yield to the window: at a lower priority, a busy machine runs the main thread
// first when both wait for a processor.
void lower_priority() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

// Runs `job(i)` for every i in [0, count) on `threads` threads (the caller's among them), handing
// out indexes in small blocks so that elements of uneven size still share the work evenly. Answers
// false when a job threw (out of memory); the others are finished first.
template <class Job>
bool run_spread(std::size_t count, std::size_t threads, Job&& job) {
  threads = std::max<std::size_t>(1, std::min(threads, count));
  const std::size_t block = std::max<std::size_t>(1, count / (threads * 8));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    try {
      for (;;) {
        const std::size_t from = next.fetch_add(block);
        if (from >= count || failed.load(std::memory_order_relaxed)) return;
        for (std::size_t i = from; i < std::min(count, from + block); ++i) job(i);
      }
    } catch (...) {
      failed = true;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
      helpers.emplace_back([&] {
        lower_priority();
        work();
      });
    work();
  }
  return !failed;
}

// ---------------------------------------------------------------------------------------------
// Writing form

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when none of the 8 bytes needs an escape (a control character, '"' or '\'). Each test is
// exact for the word as a whole, which is all that is asked here.
inline bool plain_word(std::uint64_t w) {
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q & kHighs;
  const std::uint64_t backslash = (b - kOnes) & ~b & kHighs;
  return (control | quote | backslash) == 0;
}

// About the length of a value's writing form, a little over when texts need escapes: a piece of
// several megabytes is then written into one allocation instead of being copied as it grows.
std::size_t size_hint(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get_ref<const std::string&>().size() + 2;
    case json::value_t::array: {
      std::size_t n = 2;
      for (const auto& e : v.get_ref<const json::array_t&>()) n += size_hint(e) + 1;
      return n;
    }
    case json::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, member] : v.get_ref<const json::object_t&>()) n += key.size() + 4 + size_hint(member);
      return n;
    }
    default: return 24;
  }
}

// Writes one value in the writing form. Bytes of texts are copied as they are, escapes aside; the
// caller checks the finished piece for UTF-8 once (an escape is ASCII and every text is enclosed
// in ASCII quotes, so the piece is valid UTF-8 exactly when every text in it is).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const json& v) {
    switch (v.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
      case json::value_t::binary: out_ += "null"; return;
      case json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; return;
      case json::value_t::number_integer: integer(v.get<std::int64_t>()); return;
      case json::value_t::number_unsigned: integer(v.get<std::uint64_t>()); return;
      case json::value_t::number_float: number(v.get<double>()); return;
      case json::value_t::string: text(v.get_ref<const std::string&>()); return;
      case json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v.get_ref<const json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          value(e);
        }
        out_ += ']';
        return;
      }
      case json::value_t::object: {
        // The object keeps its members ordered by key in byte order, which is the order written.
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          text(key);
          out_ += ':';
          value(member);
        }
        out_ += '}';
        return;
      }
    }
  }

 private:
  void text(std::string_view s) {
    out_ += '"';
    const char* data = s.data();
    const std::size_t n = s.size();
    std::size_t run = 0, i = 0;
    while (i < n) {
      if (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        if (plain_word(w)) {
          i += 8;
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(data[i]);
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out_.append(data + run, i - run);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(esc, 6);
        }
      }
      run = ++i;
    }
    out_.append(data + run, n - run);
    out_ += '"';
  }

  template <class T>
  void integer(T v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  // The shortest digits that read back to the same double, laid out as a float always is: with a
  // fraction or an exponent ("1.0", "0.001", "1e300", "1.5e-7"), so it reads back as a float.
  void number(double v) {
    if (!std::isfinite(v)) {  // not reachable from parsed JSON; JSON has no form for it
      out_ += "null";
      return;
    }
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
      out_ += '-';
      ++p;
    }
    char digits[24];
    int n = 0;
    for (; *p != 'e'; ++p)
      if (*p != '.') digits[n++] = *p;
    ++p;  // the 'e'
    if (*p == '+') ++p;
    int exp10 = 0;
    std::from_chars(p, r.ptr, exp10);
    const int k = exp10 - (n - 1);  // value = digits x 10^k
    const int kk = n + k;           // value = 0.digits x 10^kk
    if (k >= 0 && kk <= 16) {
      out_.append(digits, static_cast<std::size_t>(n));
      out_.append(static_cast<std::size_t>(k), '0');
      out_ += ".0";
    } else if (kk > 0 && kk <= 16) {
      out_.append(digits, static_cast<std::size_t>(kk));
      out_ += '.';
      out_.append(digits + kk, static_cast<std::size_t>(n - kk));
    } else if (kk > -5 && kk <= 0) {
      out_ += "0.";
      out_.append(static_cast<std::size_t>(-kk), '0');
      out_.append(digits, static_cast<std::size_t>(n));
    } else {
      out_ += digits[0];
      if (n > 1) {
        out_ += '.';
        out_.append(digits + 1, static_cast<std::size_t>(n - 1));
      }
      out_ += 'e';
      integer(kk - 1);
    }
  }

  std::string& out_;
};

bool valid_utf8(const std::string& piece) { return simdjson::validate_utf8(piece.data(), piece.size()); }

constexpr const char* kNotUtf8 = "a text is not valid UTF-8";

}  // namespace

namespace {

// Produces the writing form of `value` piece by piece and hands each piece to `take`, in order, on
// the calling thread, as soon as it and every piece before it are ready: a large array is written
// on several threads while `take` already stores its beginning. Stops at a text that is not UTF-8
// or at the first failure of `take`.
Result<void> produce_form(const json& value, const std::function<Result<void>(std::string&&)>& take) {
  const std::size_t threads = worker_count();
  if (!value.is_array() || value.size() < kParallelElements || threads < 2) {
    std::string piece;
    piece.reserve(size_hint(value));
    Writer(piece).value(value);
    if (!valid_utf8(piece)) return fail(kNotUtf8);
    return take(std::move(piece));
  }
  // One piece per run of elements; the first opens the array and the last closes it, and each
  // element after the first is preceded by its comma. Pieces are claimed in order, so the one the
  // caller waits for is always being written already.
  const auto& elements = value.get_ref<const json::array_t&>();
  const std::size_t per_piece = std::max<std::size_t>(1, elements.size() / (threads * 8));
  const std::size_t count = (elements.size() + per_piece - 1) / per_piece;
  enum : unsigned char { kPending, kReady, kNotText, kThrew };
  std::vector<std::string> pieces(count);
  std::unique_ptr<std::atomic<unsigned char>[]> state(new std::atomic<unsigned char>[count]);
  for (std::size_t p = 0; p < count; ++p) state[p] = kPending;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  auto produce = [&](std::size_t p) {
    unsigned char outcome = kThrew;
    try {
      std::string& out = pieces[p];
      const std::size_t from = p * per_piece, to = std::min(elements.size(), from + per_piece);
      Writer writer(out);
      if (p == 0) out += '[';
      for (std::size_t i = from; i < to; ++i) {
        if (i > 0) out += ',';
        writer.value(elements[i]);
      }
      if (p + 1 == count) out += ']';
      outcome = valid_utf8(out) ? kReady : kNotText;
    } catch (...) {
    }
    state[p].store(outcome, std::memory_order_release);
    state[p].notify_all();
  };
  auto claim_and_produce = [&] {
    if (stop.load(std::memory_order_relaxed)) return false;
    const std::size_t p = next.fetch_add(1);
    if (p >= count) return false;
    produce(p);
    return true;
  };
  Result<void> result;
  bool threw = false;
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min(threads, count); ++t)
      helpers.emplace_back([&] {
        lower_priority();
        while (claim_and_produce()) {
        }
      });
    for (std::size_t p = 0; p < count; ++p) {
      while (state[p].load(std::memory_order_acquire) == kPending)
        if (!claim_and_produce()) state[p].wait(kPending, std::memory_order_acquire);
      const unsigned char outcome = state[p].load(std::memory_order_acquire);
      if (outcome != kReady) {
        threw = outcome == kThrew;
        result = fail(kNotUtf8);
        break;
      }
      result = take(std::move(pieces[p]));
      std::string().swap(pieces[p]);
      if (!result) break;
    }
    stop = true;
  }
  if (threw) throw std::bad_alloc();
  return result;
}

}  // namespace

Result<std::vector<std::string>> writing_form_pieces(const json& value) {
  std::vector<std::string> pieces;
  QV_CHECK(produce_form(value, [&](std::string&& piece) -> Result<void> {
    pieces.push_back(std::move(piece));
    return {};
  }));
  return pieces;
}

Result<std::string> writing_form(const json& value) {
  QV_TRY(pieces, writing_form_pieces(value));
  if (pieces.size() == 1) return std::move(pieces.front());
  std::size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  std::string out;
  out.reserve(size);
  for (const auto& p : pieces) out += p;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// Bytes read from a file, followed by the zeroed padding that simdjson reads past the end.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

Bytes padded_copy(std::string_view text) {
  Bytes out{std::unique_ptr<char[]>(new char[text.size() + simdjson::SIMDJSON_PADDING]), text.size()};
  std::memcpy(out.data.get(), text.data(), text.size());
  std::memset(out.data.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  return out;
}

// One member into an object being built, the last of a repeated key winning as it does in the
// JSON model's own parser. Files we wrote hold their keys in ascending order, so with the sorted
// model the member almost always goes at the end.
void add_member(json::object_t& object, std::string_view key, json value) {
  if (object.empty() || std::prev(object.end())->first < key)
    object.emplace_hint(object.end(), std::string(key), std::move(value));
  else
    object[std::string(key)] = std::move(value);
}

void add_member(ordered_json::object_t& object, std::string_view key, ordered_json value) {
  for (auto& member : object)
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  object.emplace_back(std::string(key), std::move(value));
}

// An element of a document simdjson accepted, as a value of the JSON model, typed as the model's
// own parser types it: a non-negative integer is unsigned, a negative one signed, others floats.
template <class J>
J build(simdjson::dom::element e) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      simdjson::dom::array items;
      if (e.get(items) != simdjson::SUCCESS) return J(nullptr);  // cannot happen: the type is known
      typename J::array_t out;
      out.reserve(items.size());
      for (simdjson::dom::element item : items) out.push_back(build<J>(item));
      return J(std::move(out));
    }
    case element_type::OBJECT: {
      simdjson::dom::object members;
      if (e.get(members) != simdjson::SUCCESS) return J(nullptr);
      J out(J::value_t::object);
      auto& object = out.template get_ref<typename J::object_t&>();
      if constexpr (std::is_same_v<J, ordered_json>) object.reserve(members.size());
      for (auto member : members) add_member(object, member.key, build<J>(member.value));
      return out;
    }
    case element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      return v >= 0 ? J(static_cast<std::uint64_t>(v)) : J(v);
    }
    case element_type::UINT64: return J(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return J(e.get_double().value_unsafe());
    case element_type::STRING: return J(std::string(e.get_string().value_unsafe()));
    case element_type::BOOL: return J(e.get_bool().value_unsafe());
    case element_type::NULL_VALUE: return J(nullptr);
  }
  return J(nullptr);
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Top-level commas of the array in `text` at which to cut it into about `parts` slices of similar
// size: the slices' bounds (without the brackets and the cutting commas), or nothing when the text
// does not look like one array. This scan never decides validity, only where slices may start:
// each slice is then parsed on its own as "[slice]", and the whole is one valid array exactly when
// every slice is a valid, non-empty one.
std::optional<std::vector<std::string_view>> array_slices(std::string_view text, std::size_t parts) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_ws(text[begin])) ++begin;
  while (end > begin && is_ws(text[end - 1])) --end;
  if (end - begin < 2 || text[begin] != '[' || text[end - 1] != ']') return std::nullopt;
  const std::string_view inner = text.substr(begin + 1, end - begin - 2);
  std::vector<std::string_view> slices;
  const std::size_t step = inner.size() / parts + 1;
  std::size_t slice_start = 0, next_cut = step, depth = 0;
  const char* base = inner.data();
  for (std::size_t i = 0; i < inner.size() && slices.size() + 1 < parts; ++i) {
    const char c = inner[i];
    if (c == '"') {
      // Jump to the closing quote: one not preceded by an odd number of backslashes.
      for (std::size_t j = i + 1;;) {
        const void* q = std::memchr(base + j, '"', inner.size() - j);
        if (!q) return std::nullopt;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - base);
        std::size_t backslashes = 0;
        while (at - backslashes > i + 1 && inner[at - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) {
          i = at;
          break;
        }
        j = at + 1;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (c == ',' && depth == 0 && i >= next_cut) {
      slices.push_back(inner.substr(slice_start, i - slice_start));
      slice_start = i + 1;
      next_cut = i + step;
    }
  }
  slices.push_back(inner.substr(slice_start));
  return slices;
}

// The elements of one document simdjson accepted, built on `threads` threads.
template <class J>
Result<J> build_elements(const simdjson::dom::element& root, std::size_t threads) {
  simdjson::dom::array top;
  if (root.get(top) != simdjson::SUCCESS) return fail("not a JSON array");
  std::vector<simdjson::dom::element> elements;
  elements.reserve(top.size());
  for (simdjson::dom::element e : top) elements.push_back(e);
  typename J::array_t out(elements.size());
  if (!run_spread(elements.size(), threads, [&](std::size_t i) { out[i] = build<J>(elements[i]); }))
    throw std::bad_alloc();
  return J(std::move(out));
}

// A large array read in slices, each checked, read and built on a thread of its own. Nothing when
// the text cannot be cut or a slice is not a valid, non-empty array: the caller then reads it whole.
template <class J>
std::optional<J> parse_in_slices(std::string_view text) {
  const std::size_t threads = worker_count();
  if (text.size() < kParallelBytes || threads < 2) return std::nullopt;
  auto slices = array_slices(text, threads);
  if (!slices || slices->size() < 2) return std::nullopt;
  std::vector<typename J::array_t> parts(slices->size());
  std::vector<char> ok(slices->size(), 0);
  const bool done = run_spread(slices->size(), slices->size(), [&](std::size_t s) {
    const std::string_view slice = (*slices)[s];
    Bytes bracketed{std::unique_ptr<char[]>(new char[slice.size() + 2 + simdjson::SIMDJSON_PADDING]), slice.size() + 2};
    char* at = bracketed.data.get();
    at[0] = '[';
    std::memcpy(at + 1, slice.data(), slice.size());
    at[slice.size() + 1] = ']';
    std::memset(at + slice.size() + 2, 0, simdjson::SIMDJSON_PADDING);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(at, bracketed.size, false).get(root) != simdjson::SUCCESS) return;
    simdjson::dom::array items;
    if (root.get(items) != simdjson::SUCCESS || items.size() == 0) return;
    auto& part = parts[s];
    part.reserve(items.size());
    for (simdjson::dom::element item : items) part.push_back(build<J>(item));
    ok[s] = 1;
  });
  if (!done) throw std::bad_alloc();
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return std::nullopt;
  std::size_t count = 0;
  for (const auto& part : parts) count += part.size();
  typename J::array_t all;
  all.reserve(count);
  for (auto& part : parts)
    for (auto& e : part) all.push_back(std::move(e));
  return J(std::move(all));
}

// The whole text as one JSON array: in slices on several threads when it is large, else (or when
// a slice fails) whole. simdjson checks and reads it; what simdjson refuses (numbers beyond 64
// bits or beyond a double, nesting deeper than 1,024, a byte-order mark, a NUL after the value)
// goes to the JSON model's own parser, which decides. Either way the answer is what the model's
// parser would give.
template <class J>
Result<J> parse_padded(const Bytes& text) {
  if (auto sliced = parse_in_slices<J>(text.view())) return std::move(*sliced);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text.data.get(), text.size, false).get(root) != simdjson::SUCCESS) {
    J value = J::parse(text.view().begin(), text.view().end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("not valid JSON");
    if (!value.is_array()) return fail("not a JSON array");
    return value;
  }
  return build_elements<J>(root, text.size >= kParallelBytes ? worker_count() : 1);
}

}  // namespace

Result<json> parse_array(std::string_view text) { return parse_padded<json>(padded_copy(text)); }

// {"notes": [...], "groups": [...]}, in that order.
ordered_json to_json(StoredNotes stored) {
  ordered_json out = ordered_json::object();
  out["notes"] = std::move(stored.notes);
  out["groups"] = std::move(stored.groups);
  return out;
}

namespace {

std::string kind_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean `" + v.dump() + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Result<void> check_list(const json& v, const char* field) {
  if (!v.is_array())
    return fail(std::string("invalid type: ") + kind_name(v) + ", expected a sequence for `" + field + "`");
  return {};
}

}  // namespace

Result<json> check_stored_notes(const json& payload) {
  if (payload.is_object()) {
    for (const char* field : {"notes", "groups"}) {
      auto it = payload.find(field);
      if (it == payload.end()) return fail(std::string("missing field `") + field + "`");
      QV_CHECK(check_list(*it, field));
    }
    return json::object({{"notes", payload.at("notes")}, {"groups", payload.at("groups")}});
  }
  if (payload.is_array()) {
    if (payload.size() != 2)
      return fail("invalid length " + std::to_string(payload.size()) +
                  ", expected struct StoredNotes with 2 elements");
    QV_CHECK(check_list(payload[0], "notes"));
    QV_CHECK(check_list(payload[1], "groups"));
    return json::object({{"notes", payload[0]}, {"groups", payload[1]}});
  }
  return fail("invalid type: " + kind_name(payload) + ", expected struct StoredNotes");
}

Result<json> check_stored_notes_text(std::string_view text) {
  if (auto dup = duplicate_key(text)) return fail("duplicate field `" + *dup + "`");
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return fail("invalid JSON");
  return check_stored_notes(value);
}

// ---------------------------------------------------------------------------------------------
// Dates of the earlier app

namespace {

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Proleptic Gregorian date of a day count from 1970-01-01.
Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Day count from 1970-01-01 of the first of January of a year.
constexpr std::int64_t days_from_new_year(std::int64_t y) {
  y -= 1;  // January counts with the year before (the year starts in March)
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + 306;  // 306: March 1 to January 1
  return era * 146097 + doe - 719468;
}

// The milliseconds since 1970 that have a calendar date. Everything outside is refused before any
// integer arithmetic, so no product or conversion below can leave the 64-bit range.
constexpr double kFirstMs = static_cast<double>(days_from_new_year(kMinYear) * 86'400'000);
constexpr double kLastMs = static_cast<double>(days_from_new_year(kMaxYear + 1) * 86'400'000 - 1);

}  // namespace

std::optional<std::string> swift_date_text(double seconds) {
  // The earlier app's milliseconds: cut toward zero, NaN as 0. Saturating them to 64 bits, as it
  // did, changes nothing here: every saturated value lies far outside the calendar's range.
  double ms_double = std::trunc((seconds + 978307200.0) * 1000.0);
  if (std::isnan(ms_double)) ms_double = 0;
  if (!(ms_double >= kFirstMs && ms_double <= kLastMs)) return std::nullopt;
  const auto ms = static_cast<std::int64_t>(ms_double);
  const std::int64_t secs = floor_div(ms, 1000);
  const auto millis = static_cast<int>(ms - secs * 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const std::int64_t of_day = secs - days * 86400;
  const Civil date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return std::nullopt;

  char year[16];
  if (date.year >= 0 && date.year <= 9999)
    std::snprintf(year, sizeof year, "%04lld", static_cast<long long>(date.year));
  else
    std::snprintf(year, sizeof year, "%c%05lld", date.year < 0 ? '-' : '+',
                  static_cast<long long>(date.year < 0 ? -date.year : date.year));
  char text[64];
  int n = std::snprintf(text, sizeof text, "%s-%02u-%02uT%02d:%02d:%02d", year, date.month, date.day,
                        static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60),
                        static_cast<int>(of_day % 60));
  if (millis != 0) n += std::snprintf(text + n, sizeof text - n, ".%03d", millis);
  std::snprintf(text + n, sizeof text - n, "+00:00");
  return std::string(text);
}

namespace {

template <class J>
void migrate_date(J& note, const std::string& key) {
  if (!note.is_object()) return;
  auto it = note.find(key);
  if (it == note.end() || !it->is_number()) return;
  if (auto text = swift_date_text(it->template get<double>())) *it = std::move(*text);
}

template <class J>
void migrate_note(J& note) {
  if (!note.is_object()) return;
  static const std::string kCreated = "createdAt", kUpdated = "updatedAt";
  migrate_date(note, kCreated);
  migrate_date(note, kUpdated);
  if (!note.contains(kUpdated)) {
    auto created = note.find(kCreated);
    J updated = created == note.end() ? J(nullptr) : J(*created);
    note[kUpdated] = std::move(updated);
  }
}

}  // namespace

void migrate_swift_date(json& note, const std::string& key) { migrate_date(note, key); }

// ---------------------------------------------------------------------------------------------
// Files

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> write_all(int fd, const std::vector<std::string>& pieces) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (const auto& p : pieces)
    if (!p.empty()) left.push_back({const_cast<char*>(p.data()), p.size()});
  std::size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, left.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    auto done = static_cast<std::size_t>(n);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (done > 0) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return {};
}

Result<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(os_error(errno));
  }
  return {};
}

// Makes a finished rename survive a power cut. Whether it worked changes nothing the page could
// act on (the new file is already in place), so a failure is only logged.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int rc;
  while ((rc = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  if (rc != 0 && errno != EINVAL) log_line("folder sync failed: " + os_error(errno));
  ::close(fd);
}

Result<void> create_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec));
  return {};
}

enum class ReadState { Missing, Failed, Read };

struct FileRead {
  ReadState state;
  Bytes bytes;
  std::string error;
};

FileRead read_failed(std::string error) { return {ReadState::Failed, {}, std::move(error)}; }

// The whole file, or why not. Only a file that does not exist counts as missing. A folder, a pipe
// or a device in the file's place fails (opening never waits for a pipe's writer).
FileRead read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return {ReadState::Missing, {}, os_error(e)};
    return read_failed(os_error(e));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return read_failed(os_error(errno));
  if (S_ISDIR(st.st_mode)) return read_failed(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return read_failed(path.filename().string() + " is not a regular file");

  // One byte more than the size, so that the end shows at once; a file that grew while being
  // read is read on in larger steps.
  std::size_t capacity = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1;
  auto data = std::unique_ptr<char[]>(new char[capacity + simdjson::SIMDJSON_PADDING]);
  std::size_t size = 0;
  for (;;) {
    if (size == capacity) {
      const std::size_t bigger = capacity * 2;
      auto grown = std::unique_ptr<char[]>(new char[bigger + simdjson::SIMDJSON_PADDING]);
      std::memcpy(grown.get(), data.get(), size);
      data = std::move(grown);
      capacity = bigger;
    }
    const ssize_t n = ::read(fd, data.get() + size, capacity - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_failed(os_error(errno));
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  std::memset(data.get() + size, 0, simdjson::SIMDJSON_PADDING);
  return {ReadState::Read, Bytes{std::move(data), size}, {}};
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Moves the application's own unreadable file out of the way, keeping its bytes, so that the
// page's next save cannot overwrite the only copy. Never replaces an earlier damaged copy.
Result<void> move_aside(const fs::path& path, const std::string& why) {
  const std::int64_t ms = unix_ms_now();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path target = path;
    target += std::string(kDamagedInfix) + std::to_string(ms + attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 ||
        (errno == EINVAL && ::rename(path.c_str(), target.c_str()) == 0)) {
      sync_folder(path.parent_path());
      log_line(path.filename().string() + " could not be read (" + why + "); moved aside to " +
               target.filename().string());
      return {};
    }
    if (errno != EEXIST) {
      const std::string error = os_error(errno);
      log_line(path.filename().string() + " could not be read (" + why +
               ") nor moved aside: " + error);
      return fail(error);
    }
  }
  return fail(os_error(EEXIST));
}

struct Source {
  fs::path path;
  bool own;  // in the application's folder: the only kind ever moved aside
};

// The application's own file when it exists, else the earlier app's of the same name. When it
// cannot be told whether the own file exists, that is an error, not a reason to read the other.
Result<Source> choose_source(const fs::path& app_dir, const std::optional<fs::path>& legacy_dir,
                             const char* name) {
  const fs::path own = app_dir / name;
  struct stat st {};
  if (::stat(own.c_str(), &st) == 0 || !legacy_dir) return Source{own, true};
  if (errno != ENOENT && errno != ENOTDIR) return fail(os_error(errno));
  return Source{*legacy_dir / name, false};
}

// The array in the chosen file: empty when the file is missing, the system's text when it cannot
// be opened or read (the file stays where it is). Bytes read whole that are not an array are
// damaged: the earlier app's read as empty, ours are first moved aside so that the page's next
// save cannot overwrite the only copy, and only a failed move is an error.
template <class J>
Result<J> read_array_from(const Source& source) {
  FileRead file = read_file(source.path);
  if (file.state == ReadState::Missing) return J::array();
  if (file.state == ReadState::Failed) return fail(std::move(file.error));
  auto parsed = parse_padded<J>(file.bytes);
  if (parsed) return std::move(parsed).value();
  if (!source.own) return J::array();
  QV_CHECK(move_aside(source.path, parsed.error()));
  return J::array();
}

template <class J>
struct Lists {
  J notes, groups;
};

template <class J>
Result<Lists<J>> load_lists(const fs::path& app_dir, const std::optional<fs::path>& legacy_dir) {
  QV_TRY(notes_source, choose_source(app_dir, legacy_dir, kNotesFile));
  QV_TRY(groups_source, choose_source(app_dir, legacy_dir, kGroupsFile));
  QV_TRY(notes, read_array_from<J>(notes_source));
  for (auto& note : notes) migrate_note(note);
  QV_TRY(groups, read_array_from<J>(groups_source));
  return Lists<J>{std::move(notes), std::move(groups)};
}

// load_notes' answer, built directly in the form the router sends.
Result<ordered_json> load_answer(const fs::path& app_dir, const std::optional<fs::path>& legacy_dir) {
  QV_TRY(lists, load_lists<ordered_json>(app_dir, legacy_dir));
  ordered_json out = ordered_json::object();
  out["notes"] = std::move(lists.notes);
  out["groups"] = std::move(lists.groups);
  return out;
}

// The note files' work, one call at a time on the blocking pool, in the order the calls asked.
using FileStrand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

FileStrand& note_files() {
  static auto* strand = new FileStrand(boost::asio::make_strand(runtime::blocking_pool()));
  return *strand;
}

// Queues `work` behind every earlier call's when the awaiting coroutine reaches this, and resumes
// it with the result.
template <class F>
auto in_turn(F work) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  return runtime::blocking_on(note_files(), std::move(work));
}

}  // namespace

namespace {

fs::path tmp_path(const fs::path& dir, const std::string& name) {
  fs::path tmp = dir / name;
  tmp += ".tmp";
  return tmp;
}

// dir/name.tmp written by `fill`, then fully synced. A temporary file whose content could not be
// made (a text that is not UTF-8) is removed; one whose writing failed stays, to be reused by the
// next write.
Result<void> write_tmp(const fs::path& dir, const std::string& name,
                       const std::function<Result<void>(int fd, bool& bad_content)>& fill) {
  const fs::path tmp = tmp_path(dir, name);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  bool bad_content = false;
  auto written = fill(fd, bad_content);
  if (written) written = full_sync(fd);
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (!written && bad_content) ::unlink(tmp.c_str());
  return written;
}

// The rename that replaces dir/name with its finished temporary file. The folder is not synced.
Result<void> rename_tmp(const fs::path& dir, const std::string& name) {
  if (::rename(tmp_path(dir, name).c_str(), (dir / name).c_str()) != 0) return fail(os_error(errno));
  return {};
}

// The value's writing form, written as it is being made.
Result<void> write_form_tmp(const fs::path& dir, const std::string& name, const json& value) {
  return write_tmp(dir, name, [&](int fd, bool& bad_content) -> Result<void> {
    bool write_failed = false;
    auto made = produce_form(value, [&](std::string&& piece) -> Result<void> {
      auto r = write_all(fd, std::string_view(piece));
      write_failed = !r.ok();
      return r;
    });
    bad_content = !made && !write_failed;
    return made;
  });
}

}  // namespace

Result<void> write_durably(const fs::path& dir, const std::string& name, const std::vector<std::string>& pieces) {
  QV_CHECK(write_tmp(dir, name, [&](int fd, bool&) { return write_all(fd, pieces); }));
  QV_CHECK(rename_tmp(dir, name));
  sync_folder(dir);
  return {};
}

Result<void> write_durably(const fs::path& dir, const std::string& name, std::string_view bytes) {
  return write_durably(dir, name, std::vector<std::string>{std::string(bytes)});
}

std::optional<fs::path> legacy_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home) / kLegacyFolder;
}

Result<StoredNotes> load_notes_from(const fs::path& app_dir, const std::optional<fs::path>& legacy_dir) {
  QV_TRY(lists, load_lists<json>(app_dir, legacy_dir));
  return StoredNotes{std::move(lists.notes), std::move(lists.groups)};
}

Result<void> save_notes_to(const fs::path& app_dir, const json& notes, const json& groups) {
  QV_CHECK(create_folder(app_dir));
  // The small groups file is written and synced beside the notes file, so that both syncs can end
  // in one commit of the file system's journal. It replaces the old one only after the notes file
  // did, and its temporary file does not outlive a failed notes file.
  std::optional<Result<void>> groups_written;
  Result<void> notes_written;
  {
    std::jthread groups_writer([&] {
      try {
        groups_written = write_form_tmp(app_dir, kGroupsFile, groups);
      } catch (const std::exception& e) {
        groups_written = fail(e.what());
      }
    });
    notes_written = write_form_tmp(app_dir, kNotesFile, notes);
    if (notes_written) notes_written = rename_tmp(app_dir, kNotesFile);
  }
  if (!notes_written) {
    if (*groups_written) ::unlink(tmp_path(app_dir, kGroupsFile).c_str());
    return notes_written;
  }
  // One sync of the folder makes both renames survive a power cut, the first one too when the
  // groups fail.
  if (*groups_written) groups_written = rename_tmp(app_dir, kGroupsFile);
  sync_folder(app_dir);
  return std::move(*groups_written);
}

json load_draft_from(const fs::path& app_dir) {
  FileRead file = read_file(app_dir / kDraftFile);
  if (file.state != ReadState::Read) return nullptr;
  const std::string_view text = file.bytes.view();
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return nullptr;
  return value;
}

Result<void> save_draft_to(const fs::path& app_dir, const json& note) {
  QV_CHECK(create_folder(app_dir));
  QV_TRY(bytes, writing_form(note));
  return write_durably(app_dir, kDraftFile, bytes);
}

Result<void> clear_draft_in(const fs::path& app_dir) {
  const fs::path path = app_dir / kDraftFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(os_error(errno));
  return {};
}

boost::asio::awaitable<Result<ordered_json>> load_notes_call() {
  auto job = []() -> Result<ordered_json> {
    QV_TRY(dir, app_data());
    return load_answer(dir, legacy_folder());
  };
  co_return co_await in_turn(std::move(job));
}

boost::asio::awaitable<Result<json>> save_notes_call(json payload) {
  auto job = [payload = std::move(payload)]() -> Result<json> {
    QV_TRY(dir, app_data());
    // The check answers the object form; the array form is read too should it arrive unchanged.
    const bool is_array = payload.is_array();
    QV_CHECK(save_notes_to(dir, is_array ? payload[0] : payload.at("notes"),
                           is_array ? payload[1] : payload.at("groups")));
    return json(nullptr);
  };
  co_return co_await in_turn(std::move(job));
}

std::vector<shell::Command> commands() {
  using shell::Invocation;
  std::vector<shell::Command> out;
  // The two large files are read and written off the main thread, so the window never waits; a
  // load right after a save reads what the save wrote.
  auto in_call_order = [](shell::Command command) {
    command.in_call_order = true;
    return command;
  };
  out.push_back(in_call_order(shell::async_command("load_notes", {}, [](Invocation) { return load_notes_call(); })));
  out.push_back(in_call_order(shell::async_command("save_notes", {shell::record("payload", check_stored_notes)},
                                                   [](Invocation call) {
                                                     return save_notes_call(std::move(call.args.values["payload"]));
                                                   })));
  out.push_back(shell::sync_command("load_draft", {}, [](Invocation&) -> Result<json> {
    QV_TRY(dir, app_data());
    return load_draft_from(dir);
  }));
  out.push_back(shell::sync_command("save_draft", {shell::any_json("note")},
                                    [](Invocation& call) -> Result<json> {
                                      QV_TRY(dir, app_data());
                                      QV_CHECK(save_draft_to(dir, call.args.raw("note")));
                                      return json(nullptr);
                                    }));
  out.push_back(shell::sync_command("clear_draft", {}, [](Invocation&) -> Result<json> {
    QV_TRY(dir, app_data());
    QV_CHECK(clear_draft_in(dir));
    return json(nullptr);
  }));
  return out;
}

}  // namespace quorvane::note_store
