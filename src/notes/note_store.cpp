#include "src/notes/note_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <set>
#include <system_error>
#include <thread>

#include "src/app/app_folders.hpp"
#include "base/log.hpp"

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


// ---------------------------------------------------------------------------------------------
// Writing form

void append_hex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes that end a run of text copied unchanged.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

bool append_text(std::string& out, std::string_view s) {
  out += '"';
  std::size_t run = 0, i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (!kSpecial[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8_sequence(s, i);
      if (n == 0) return false;
      i += n;
      continue;
    }
    out.append(s.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: append_hex4(out, c);
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

template <class T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest digits that read back to the same double, laid out as a float always is: with a
// fraction or an exponent ("1.0", "0.001", "1e300", "1.5e-7"), so it reads back as a float.
void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) {  // not reachable from parsed JSON; JSON has no form for it
    out += "null";
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int n = static_cast<int>(digits.size());
  const int k = exp10 - (n - 1);  // value = digits x 10^k
  const int kk = n + k;           // value = 0.digits x 10^kk
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    append_integer(out, kk - 1);
  }
}

bool append_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded: out += "null"; return true;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case json::value_t::number_integer: append_integer(out, v.get<std::int64_t>()); return true;
    case json::value_t::number_unsigned: append_integer(out, v.get<std::uint64_t>()); return true;
    case json::value_t::number_float: append_double(out, v.get<double>()); return true;
    case json::value_t::string: return append_text(out, v.get_ref<const std::string&>());
    case json::value_t::binary: out += "null"; return true;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_value(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case json::value_t::object: {
      // The object keeps its members ordered by key in byte order, which is the order written.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_text(out, key)) return false;
        out += ':';
        if (!append_value(out, member)) return false;
      }
      out += '}';
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reading

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds the top-level commas of the array in `text` at which to cut it into about `parts` slices of
// similar size. Answers the slices' bounds (without the brackets and the cutting commas), or
// nothing when the text does not look like one array; the caller then parses it whole, so this
// scan never decides validity, only where slices may start.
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
  for (std::size_t i = 0; i < inner.size(); ++i) {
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
  if (depth != 0) return std::nullopt;
  slices.push_back(inner.substr(slice_start));
  return slices;
}

constexpr std::size_t kParallelFrom = 1u << 20;  // below this, one thread is faster
constexpr std::size_t kSliceBytes = 1u << 19;

Result<json> parse_whole_array(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("not valid JSON");
  if (!value.is_array()) return fail("not a JSON array");
  return value;
}

}  // namespace

Result<json> parse_array(std::string_view text) {
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), 8,
                             text.size() / kSliceBytes});
  if (text.size() < kParallelFrom || threads < 2) return parse_whole_array(text);
  auto slices = array_slices(text, threads);
  if (!slices || slices->size() < 2) return parse_whole_array(text);

  // Each slice "a,b,c" is parsed as "[a,b,c]": the whole is valid exactly when every slice is a
  // valid, non-empty array, whatever the scan above believed about the text.
  std::vector<json> parsed(slices->size());
  std::vector<char> ok(slices->size(), 0);
  {
    std::vector<std::jthread> workers;
    for (std::size_t s = 0; s < slices->size(); ++s) {
      workers.emplace_back([&, s] {
        try {
          const std::string_view slice = (*slices)[s];
          std::string bracketed;
          bracketed.reserve(slice.size() + 2);
          bracketed += '[';
          bracketed += slice;
          bracketed += ']';
          parsed[s] = json::parse(bracketed, nullptr, /*allow_exceptions=*/false);
          ok[s] = parsed[s].is_array() && !parsed[s].empty();
        } catch (const std::exception&) {
          ok[s] = 0;
        }
      });
    }
  }
  if (std::find(ok.begin(), ok.end(), 0) != ok.end()) return fail("not valid JSON");
  json::array_t all;
  std::size_t count = 0;
  for (const auto& p : parsed) count += p.size();
  all.reserve(count);
  for (auto& p : parsed)
    for (auto& e : p.get_ref<json::array_t&>()) all.push_back(std::move(e));
  return json(std::move(all));
}

Result<std::string> writing_form(const json& value) {
  std::string out;
  out.reserve(128);
  if (!append_value(out, value)) return fail("a text is not valid UTF-8");
  return out;
}

json to_json(StoredNotes stored) {
  json out = json::object();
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

std::optional<std::string> duplicate_key(std::string_view text) {
  // Reads only the keys at the first level; nested values are walked but not built.
  struct KeySax : nlohmann::json_sax<json> {
    int depth = 0;
    std::set<std::string> seen;
    std::optional<std::string> duplicate;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return ++depth, true; }
    bool end_object() override { return --depth, true; }
    bool start_array(std::size_t) override { return ++depth, true; }
    bool end_array() override { return --depth, true; }
    bool key(string_t& k) override {
      if (depth == 1 && !seen.insert(k).second) {
        duplicate = k;
        return false;
      }
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
      return false;
    }
  } sax;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return std::nullopt;
  json::sax_parse(text.begin(), text.end(), &sax);
  return sax.duplicate;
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

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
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

// The earlier app's conversion to milliseconds: truncation toward zero, saturating, NaN as 0.
std::int64_t saturating_ms(double seconds) {
  const double ms = (seconds + 978307200.0) * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775808.0) return INT64_MAX;
  if (ms <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(ms);
}

}  // namespace

std::optional<std::string> swift_date_text(double seconds) {
  const std::int64_t ms = saturating_ms(seconds);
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

void migrate_swift_date(json& note, const std::string& key) {
  if (!note.is_object()) return;
  auto it = note.find(key);
  if (it == note.end() || !it->is_number()) return;
  if (auto text = swift_date_text(it->get<double>())) *it = std::move(*text);
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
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
  std::string bytes;
  std::string error;
};

FileRead read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return {e == ENOENT ? ReadState::Missing : ReadState::Failed, {}, os_error(e)};
  }
  FileRead out{ReadState::Read, {}, {}};
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[1 << 16];
  for (;;) {
    // Read straight into the string's spare capacity when the size is known.
    const std::size_t spare = out.bytes.capacity() - out.bytes.size();
    if (spare > 0) {
      const std::size_t at = out.bytes.size();
      out.bytes.resize(out.bytes.capacity());
      const ssize_t n = ::read(fd, out.bytes.data() + at, spare);
      if (n < 0) {
        out.bytes.resize(at);
        if (errno == EINTR) continue;
        out = {ReadState::Failed, {}, os_error(errno)};
        break;
      }
      out.bytes.resize(at + static_cast<std::size_t>(n));
      if (n == 0) break;
      continue;
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      out = {ReadState::Failed, {}, os_error(errno)};
      break;
    }
    if (n == 0) break;
    out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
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

Source choose_source(const fs::path& app_dir, const std::optional<fs::path>& legacy_dir,
                     const char* name) {
  const fs::path own = app_dir / name;
  if (metadata_readable(own) || !legacy_dir) return {own, true};
  return {*legacy_dir / name, false};
}

// The array in the chosen file; empty when it is missing or damaged. A damaged file of the
// application's own is first moved aside, and only a failed move is an error.
Result<json> read_array_from(const Source& source) {
  FileRead file = read_file(source.path);
  if (file.state == ReadState::Missing) return json::array();
  std::string why = file.error;
  if (file.state == ReadState::Read) {
    auto parsed = parse_array(file.bytes);
    if (parsed) return std::move(parsed).value();
    why = parsed.error();
  }
  if (!source.own) return json::array();
  QV_CHECK(move_aside(source.path, why));
  return json::array();
}

void migrate_note(json& note) {
  if (!note.is_object()) return;
  static const std::string kCreated = "createdAt", kUpdated = "updatedAt";
  migrate_swift_date(note, kCreated);
  migrate_swift_date(note, kUpdated);
  if (!note.contains(kUpdated)) {
    auto created = note.find(kCreated);
    note[kUpdated] = created == note.end() ? json(nullptr) : *created;
  }
}

}  // namespace

Result<void> write_durably(const fs::path& dir, const std::string& name, std::string_view bytes) {
  const fs::path target = dir / name;
  fs::path tmp = target;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  auto written = write_all(fd, bytes);
  if (written) written = full_sync(fd);
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (!written) return written;
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  sync_folder(dir);
  return {};
}

std::optional<fs::path> legacy_folder() {
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return fs::path(home) / kLegacyFolder;
}

Result<StoredNotes> load_notes_from(const fs::path& app_dir, const std::optional<fs::path>& legacy_dir) {
  const Source notes_source = choose_source(app_dir, legacy_dir, kNotesFile);
  const Source groups_source = choose_source(app_dir, legacy_dir, kGroupsFile);
  StoredNotes out;
  QV_TRY(notes, read_array_from(notes_source));
  for (auto& note : notes.get_ref<json::array_t&>()) migrate_note(note);
  out.notes = std::move(notes);
  QV_TRY(groups, read_array_from(groups_source));
  out.groups = std::move(groups);
  return out;
}

Result<void> save_notes_to(const fs::path& app_dir, const json& notes, const json& groups) {
  QV_CHECK(create_folder(app_dir));
  for (const auto& [name, value] : {std::pair{kNotesFile, &notes}, std::pair{kGroupsFile, &groups}}) {
    QV_TRY(bytes, writing_form(*value));
    QV_CHECK(write_durably(app_dir, name, bytes));
  }
  return {};
}

json load_draft_from(const fs::path& app_dir) {
  FileRead file = read_file(app_dir / kDraftFile);
  if (file.state != ReadState::Read) return nullptr;
  json value = json::parse(file.bytes, nullptr, false);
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

std::vector<shell::Command> commands() {
  using shell::Invocation;
  std::vector<shell::Command> out;
  out.push_back(shell::sync_command("load_notes", {}, [](Invocation&) -> Result<json> {
    QV_TRY(dir, app_data());
    QV_TRY(stored, load_notes_from(dir, legacy_folder()));
    return to_json(std::move(stored));
  }));
  out.push_back(shell::sync_command(
      "save_notes", {shell::record("payload", check_stored_notes)},
      [](Invocation& call) -> Result<json> {
        QV_TRY(dir, app_data());
        // The check answers the object form; the array form is read too should it arrive unchanged.
        const json& payload = call.args.raw("payload");
        const bool is_array = payload.is_array();
        QV_CHECK(save_notes_to(dir, is_array ? payload[0] : payload.at("notes"),
                               is_array ? payload[1] : payload.at("groups")));
        return json(nullptr);
      }));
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
