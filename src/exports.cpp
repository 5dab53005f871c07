/*
 * Saves the page's exports to a path the user picks. For a plain export, the base64 text is
 * decoded and written over the chosen path. For a PDF, the page is printed into a temporary file,
 * that file is polled until it ends in a PDF trailer, and it is then moved or copied onto the
 * target. Names are cleaned before the save dialog sees them, and the dialog proposes the
 * Downloads folder and a filter built from the extension.
 */
#include "src/exports.hpp"

#include <glib.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/replace_file.hpp"
#include "shell/printing.hpp"
#include "shell/runtime.hpp"

namespace quorvane::exports {

namespace fs = std::filesystem;

namespace {

// Only `trim_spaces` uses this; it matches a fixed set of code points.
bool unicode_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// These are the characters `clean_save_name` turns into a space: the C0 and C1 control codes and
// nine punctuation marks.
bool replaced_in_name(gunichar c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '\\' || c == '|';
}

// Steps by code point from both ends. For example, "  notes.txt " becomes "notes.txt", and a text
// made only of spaces becomes empty.
std::string trim_spaces(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end && unicode_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* last = g_utf8_prev_char(end);
    if (!unicode_space(g_utf8_get_char(last))) break;
    end = last;
  }
  return std::string(begin, end);
}

// The root locale keeps the result independent of the user's locale. For example, the extension
// "pdf" becomes the filter label "PDF".
std::string upper(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

constexpr std::uint8_t kInvalid = 0xFF;

// Each of the 256 bytes starts as `kInvalid`, and the 64 alphabet symbols are then set to their
// index from 0 to 63. '=' stays invalid and is handled only in the tail of `decode_base64`.
constexpr std::array<std::uint8_t, 256> decode_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  return table;
}

constexpr auto kTable = decode_table();

Error invalid_symbol(std::size_t offset, unsigned char byte) {
  return fail("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

// Answers nullopt when the file cannot be opened or a read fails; an empty file gives an empty
// string.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<fs::path> downloads_folder() {
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder) return std::nullopt;
  return fs::path(folder);
}

}  // namespace

// Works byte by byte. A NUL becomes a space, and a byte that does not start valid UTF-8 is copied
// alone. A valid character is either copied whole or replaced by a single space. For example,
// "a/b:c.pdf" becomes "a b c.pdf".
std::string clean_save_name(std::string_view name) {
  std::string out;
  const char* p = name.data();
  const char* end = p + name.size();
  while (p < end) {
    if (*p == '\0') {  // GLib reads a NUL as the end of the text
      out += ' ';
      ++p;
      continue;
    }
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += *p++;  // not UTF-8: kept as it is
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (replaced_in_name(c)) out += ' ';
    else out.append(p, next);
    p = next;
  }
  return out;
}

shell::SaveDialogOptions save_dialog_options(const std::string& cleaned) {
  shell::SaveDialogOptions options;
  // Only the proposed name is trimmed. The extension is taken from the untrimmed text.
  options.proposed_name = trim_spaces(cleaned);
  std::size_t dot = cleaned.rfind('.');
  // A dot at position 0, as in ".pdf", is part of the name, so no filter is set; a name with no
  // dot also gets no filter.
  if (dot != std::string::npos && dot != 0) {
    std::string extension = cleaned.substr(dot + 1);
    options.filter = shell::FileFilter{upper(extension), {extension}};
  }
  options.start_folder = downloads_folder();
  return options;
}

// A successful nullopt means the dialog was closed without choosing a path.
Result<std::optional<fs::path>> pick_save_path(shell::App& app, const std::string& name) {
  auto* dialogs = app.plugin<shell::FileDialogs>();
  if (!dialogs) return fail("plugin dialog not found");
  return dialogs->save(app, save_dialog_options(clean_save_name(name)));
}

Result<std::string> decode_base64(std::string_view text) {
  const std::size_t length = text.size();
  // `rem` is the count of symbols beyond the last whole group of four. For example, a length of 10
  // gives 2.
  const std::size_t rem = length % 4;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // A lone stray last byte (a line break, say) is reported before anything else.
  if (rem == 1 && byte(length - 1) != '=' && kTable[byte(length - 1)] == kInvalid)
    return invalid_symbol(length - 1, byte(length - 1));

  // Every complete group but the last, which may carry padding.
  std::size_t body = length - rem - (rem == 0 && length > 0 ? 4 : 0);
  std::string out;
  out.reserve(length / 4 * 3 + 3);
  // Each full group packs four 6-bit values into 24 bits and emits three bytes, high byte first.
  // For length 8, `body` is 4: the last group is left for the tail check because it may hold
  // padding.
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t v = kTable[byte(i + k)];
      if (v == kInvalid) return invalid_symbol(i + k, byte(i + k));
      bits = bits << 6 | v;
    }
    out += static_cast<char>(bits >> 16);
    out += static_cast<char>(bits >> 8 & 0xFF);
    out += static_cast<char>(bits & 0xFF);
  }

  // The tail holds whatever follows `body`: up to four symbols, possibly padding. `values` starts
  // at zero, so absent symbols add no bits.
  std::size_t morsels = 0, padding = 0, first_padding = 0;
  std::array<std::uint8_t, 4> values{};
  unsigned char last_symbol = 0;
  for (std::size_t k = 0; body + k < length; ++k) {
    unsigned char b = byte(body + k);
    if (b == '=') {
      // '=' is rejected in either of the first two tail positions. Any symbol after a '=' is
      // reported at the offset of the first '='.
      if (k < 2) return invalid_symbol(body + k, b);
      if (padding == 0) first_padding = k;
      ++padding;
      continue;
    }
    if (padding > 0) return invalid_symbol(body + first_padding, '=');
    if (kTable[b] == kInvalid) return invalid_symbol(body + k, b);
    last_symbol = b;
    values[morsels++] = kTable[b];
  }
  // One symbol gives only 6 bits, which is less than a byte. For example, length 5 with a valid
  // last symbol leaves one tail symbol and fails here, reporting length 5.
  if (length > 0 && morsels < 2) return fail("Invalid input length: " + std::to_string(body + morsels));
  // Symbols plus padding must fill a whole group, so unpadded input is refused. For example,
  // length 6 leaves 2 tail symbols with no '=', and 2 % 4 is not 0.
  if ((padding + morsels) % 4 != 0) return fail("Invalid padding");
  // Empty input reaches here with nothing decoded and answers an empty string.
  if (morsels == 0) return out;
  std::uint32_t bits = static_cast<std::uint32_t>(values[0]) << 18 | static_cast<std::uint32_t>(values[1]) << 12 |
                       static_cast<std::uint32_t>(values[2]) << 6 | values[3];
  // Two symbols give 1 byte, three give 2, and four give 3.
  std::size_t bytes = morsels * 6 / 8;
  // Bits below the last output byte must be zero. With two symbols the mask is 0xFFFF: a second
  // value of 16 leaves 0x10000 & 0xFFFF = 0 and passes, while 17 leaves 0x1000 and fails. With
  // four symbols the mask is 0.
  std::uint32_t unused = bits & (0xFFFFFFu >> (bytes * 8));
  if (unused != 0)
    return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                std::to_string(body + morsels - 1) + ".");
  for (std::size_t k = 0; k < bytes; ++k) out += static_cast<char>(bits >> (16 - 8 * k) & 0xFF);
  return out;
}

// A file of 16 bytes or fewer never counts as complete. Otherwise the trailer must appear in the
// last 64 bytes, so a file still being written is not taken.
bool pdf_complete(std::string_view bytes) {
  if (bytes.size() <= 16) return false;
  std::string_view tail = bytes.size() > 64 ? bytes.substr(bytes.size() - 64) : bytes;
  return tail.find("%%EOF") != std::string_view::npos;
}

std::string path_text(const fs::path& path) {
  // Path bytes need not be UTF-8; invalid sequences are replaced so the answer can travel as JSON
  // text.
  gchar* valid = g_utf8_make_valid(path.c_str(), static_cast<gssize>(path.native().size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

Result<json> save_export(shell::App& app, const std::string& file_name, const std::string& data) {
  // Decoding comes before the dialog, so bad data fails without asking the user for a path.
  QV_TRY(bytes, decode_base64(data));
  QV_TRY(chosen, pick_save_path(app, file_name));
  if (!chosen) return json(nullptr);
  if (auto written = platform::replace_file(*chosen, bytes); !written) return fail(kSaveFailed + written.error());
  return json(path_text(*chosen));
}

// Each pass sleeps first. It then reads the job flag before reading the file, so a file finished
// just before the job ended is still seen on that pass instead of being lost to the `break`.
Result<void> await_pdf(const fs::path& temp, const std::function<bool()>& job_ended, PdfWait wait) {
  auto deadline = std::chrono::steady_clock::now() + wait.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(wait.poll);
    bool ended = job_ended();
    if (auto bytes = read_whole(temp); bytes && pdf_complete(*bytes)) return {};
    // A job that has ended without a complete file will not write one later.
    if (ended) break;
  }
  return fail(kPdfFailed);
}

namespace {

// Shared by the command and the print callback. `ended` is set by the callback; `abandoned` is set
// by the command once it gives up, so a late callback deletes the file itself.
struct PdfJob {
  std::atomic<bool> ended{false};
  std::atomic<bool> abandoned{false};
};

// Where no temporary file may be made beside the target, the PDF is printed in the temporary
// folder and then written into the target like an export.
Result<json> place_pdf(const fs::path& temp, bool beside, const fs::path& target, const fs::path& chosen) {
  // Without a temporary file beside the target, the failure here is only a placeholder that the
  // copy below replaces.
  Result<void> placed = beside ? platform::move_into_place(temp, target) : Result<void>(fail(""));
  if (!beside) {
    auto bytes = read_whole(temp);
    placed = bytes ? platform::replace_file(target, *bytes) : Result<void>(fail(""));
    ::unlink(temp.c_str());
  }
  if (!placed) {
    ::unlink(temp.c_str());
    return fail(kPdfFailed);
  }
  // The answer is the path the user chose, not the resolved target.
  return json(path_text(chosen));
}

}  // namespace

Result<json> save_pdf(shell::App& app, std::shared_ptr<shell::Page> page, const std::string& file_name, PdfWait wait) {
  QV_TRY(chosen, pick_save_path(app, file_name));
  if (!chosen) return json(nullptr);
  fs::path target = platform::resolve_target(*chosen);
  std::string base = target.filename().string();
  auto temp = platform::make_temp_beside(target.parent_path(), base);
  // If no temporary file can be made next to the target, the system temporary folder is tried.
  // Only when both fail does the command give up.
  bool beside = temp.ok();
  if (!beside) temp = platform::make_temp_beside(g_get_tmp_dir(), base);
  if (!temp) return fail(kPdfFailed);
  fs::path temp_path = *temp;

  auto job = std::make_shared<PdfJob>();
  // The callback captures copies of the path and the shared job, so it stays valid after this
  // function returns.
  auto posted = shell::with_page_view(app, page, [temp_path, job](WebKitWebView* view, GtkWindow* window) {
    shell::print_to_pdf(view, window, temp_path, [temp_path, job](bool) {
      job->ended = true;
      // A job that outlived its command must not leave its file behind.
      if (job->abandoned) ::unlink(temp_path.c_str());
    });
  });
  if (!posted) {
    ::unlink(temp_path.c_str());
    return fail(posted.error());
  }
  if (await_pdf(temp_path, [job] { return job->ended.load(); }, wait)) return place_pdf(temp_path, beside, target, *chosen);
  // The flag is set before the unlink, so a callback that fires later removes any file the printer
  // writes afterwards.
  job->abandoned = true;
  ::unlink(temp_path.c_str());
  return fail(kPdfFailed);
}

std::vector<shell::Command> commands() {
  using shell::Invocation;
  return {
      shell::async_command("save_export", {shell::text("fileName"), shell::text("data")},
                           [](Invocation call) -> boost::asio::awaitable<Result<json>> {
                             // The arguments are copied into coroutine locals, which outlive the
                             // `co_await`, so the blocking lambda can capture them by reference.
                             std::string name = call.args.text("fileName"), data = call.args.text("data");
                             shell::App& app = call.app;
                             co_return co_await runtime::blocking([&] { return save_export(app, name, data); });
                           }),
      shell::async_command("save_pdf", {shell::text("fileName")},
                           [](Invocation call) -> boost::asio::awaitable<Result<json>> {
                             std::string name = call.args.text("fileName");
                             shell::App& app = call.app;
                             auto page = call.page;
                             co_return co_await runtime::blocking([&] { return save_pdf(app, page, name); });
                           }),
  };
}

}  // namespace quorvane::exports
