/*
 * Carries out the save_export and save_pdf commands off the main thread. The suggested name is
 * cleaned and the save dialog is run with options built from it. Then either the decoded Base64
 * bytes are written to the chosen path, or the page is printed into a temporary file. await_pdf
 * polls that file until it looks complete, and place_pdf then renames or copies it into the
 * target. The print callback and the waiting command share a PdfJob, so a print job still running
 * after the command gave up removes its file when it ends. Each successful answer is the chosen
 * path as UTF-8 text.
 */
#include "src/app/exports.hpp"

#include <glib.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/base64.hpp"
#include "platform/replace_file.hpp"
#include "shell/printing.hpp"
#include "shell/runtime.hpp"

namespace quorvane::exports {

namespace fs = std::filesystem;

namespace {

bool unicode_space(gunichar c) {
  // Unicode white space, including NEL, the no-break space and the ideographic space; it is used
  // only to trim the proposed name.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool replaced_in_name(gunichar c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '\\' || c == '|';
}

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

std::string upper(const std::string& text) {
  std::string out;
  // Upper-casing in the root locale gives the same label whatever the user's locale, for example
  // "pdf" becomes "PDF".
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The file is read as raw bytes; only a read error (bad) counts as absent, while reaching the
  // end of the file is normal.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<fs::path> downloads_folder() {
  // Null when the system names no Downloads folder, in which case start_folder stays empty.
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (!folder) return std::nullopt;
  return fs::path(folder);
}

}  // namespace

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
    // An invalid or incomplete sequence copies just its first byte, and scanning resumes at the
    // next byte.
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
      out += *p++;  // not UTF-8: kept as it is
      continue;
    }
    const char* next = g_utf8_next_char(p);
    // Each refused character becomes exactly one space whatever its length, so "a/b:c.txt" becomes
    // "a b c.txt".
    if (replaced_in_name(c)) out += ' ';
    else out.append(p, next);
    p = next;
  }
  return out;
}

shell::SaveDialogOptions save_dialog_options(const std::string& cleaned) {
  shell::SaveDialogOptions options;
  options.proposed_name = trim_spaces(cleaned);
  // The extension comes from the untrimmed cleaned name, and a dot at position 0 is not an
  // extension: ".env" gets no filter, while "report.tar.gz" gets "gz" labelled "GZ".
  std::size_t dot = cleaned.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    std::string extension = cleaned.substr(dot + 1);
    options.filter = shell::FileFilter{upper(extension), {extension}};
  }
  options.start_folder = downloads_folder();
  return options;
}

Result<std::optional<fs::path>> pick_save_path(shell::App& app, const std::string& name) {
  auto* dialogs = app.plugin<shell::FileDialogs>();
  if (!dialogs) return fail("plugin dialog not found");
  return dialogs->save(app, save_dialog_options(clean_save_name(name)));
}

Result<std::string> decode_base64(std::string_view text) {
  auto decoded = base64::decode(text);
  // base64::decode answers a variant holding either the bytes or a DecodeError.
  if (auto* bytes = std::get_if<std::string>(&decoded)) return std::move(*bytes);
  const auto& e = std::get<base64::DecodeError>(decoded);
  using Kind = base64::DecodeError::Kind;
  switch (e.kind) {
    case Kind::InvalidSymbol:
      return fail("Invalid symbol " + std::to_string(e.symbol) + ", offset " + std::to_string(e.offset) + ".");
    case Kind::InvalidLength: return fail("Invalid input length: " + std::to_string(e.offset));
    case Kind::InvalidPadding: return fail("Invalid padding");
    case Kind::InvalidLastSymbol:
      return fail("Invalid last symbol " + std::to_string(e.symbol) + ", offset " + std::to_string(e.offset) + ".");
  }
  // A kind not listed in the switch falls back to the padding text.
  return fail("Invalid padding");
}

bool pdf_complete(std::string_view bytes) {
  if (bytes.size() <= 16) return false;
  // The search window is the last 64 bytes, or the whole file when it is shorter: a 100-byte file
  // is searched from byte 36 onward.
  std::string_view tail = bytes.size() > 64 ? bytes.substr(bytes.size() - 64) : bytes;
  return tail.find("%%EOF") != std::string_view::npos;
}

std::string path_text(const fs::path& path) {
  // Invalid sequences become U+FFFD in a newly allocated string, which is copied and then freed.
  gchar* valid = g_utf8_make_valid(path.c_str(), static_cast<gssize>(path.native().size()));
  std::string out = valid;
  g_free(valid);
  return out;
}

Result<json> save_export(shell::App& app, const std::string& file_name, const std::string& data) {
  // Decoding runs first, so a bad payload fails before any dialog opens.
  QV_TRY(bytes, decode_base64(data));
  QV_TRY(chosen, pick_save_path(app, file_name));
  // A cancelled dialog answers null and writes nothing.
  if (!chosen) return json(nullptr);
  // The error text is kSaveFailed followed by the write error.
  if (auto written = platform::replace_file(*chosen, bytes); !written) return fail(kSaveFailed + written.error());
  return json(path_text(*chosen));
}

Result<void> await_pdf(const fs::path& temp, const std::function<bool()>& job_ended, PdfWait wait) {
  auto deadline = std::chrono::steady_clock::now() + wait.deadline;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(wait.poll);
    // The ended flag is read before the file, so a job that wrote its file and then ended is still
    // seen as complete in this round. With the defaults there are at most about 200 rounds of 150
    // ms each.
    bool ended = job_ended();
    if (auto bytes = read_whole(temp); bytes && pdf_complete(*bytes)) return {};
    // A job that has ended without a complete file will not write one later.
    if (ended) break;
  }
  return fail(kPdfFailed);
}

namespace {

struct PdfJob {
  std::atomic<bool> ended{false};
  std::atomic<bool> abandoned{false};
};

// Where no temporary file may be made beside the target, the PDF is printed in the temporary
// folder and then written into the target like an export.
Result<json> place_pdf(const fs::path& temp, bool beside, const fs::path& target, const fs::path& chosen) {
  // With a temporary file beside the target, the file is renamed into place. Otherwise placed
  // starts as a failure and is replaced below by the result of the copy.
  Result<void> placed = beside ? platform::move_into_place(temp, target) : Result<void>(fail(""));
  if (!beside) {
    auto bytes = read_whole(temp);
    // A temporary file in the temporary folder is read, written into the target through
    // replace_file, and then removed whatever the outcome.
    placed = bytes ? platform::replace_file(target, *bytes) : Result<void>(fail(""));
    ::unlink(temp.c_str());
  }
  // On any failure the temporary file is removed and the single PDF error is answered.
  if (!placed) {
    ::unlink(temp.c_str());
    return fail(kPdfFailed);
  }
  // Answers the path the user chose rather than the resolved target.
  return json(path_text(chosen));
}

}  // namespace

Result<json> save_pdf(shell::App& app, std::shared_ptr<shell::Page> page, const std::string& file_name, PdfWait wait) {
  QV_TRY(chosen, pick_save_path(app, file_name));
  if (!chosen) return json(nullptr);
  fs::path target = platform::resolve_target(*chosen);
  std::string base = target.filename().string();
  // The temporary file is tried first in the target's folder and then in GLib's temporary
  // directory; beside records which one succeeded.
  auto temp = platform::make_temp_beside(target.parent_path(), base);
  bool beside = temp.ok();
  if (!beside) temp = platform::make_temp_beside(g_get_tmp_dir(), base);
  if (!temp) return fail(kPdfFailed);
  fs::path temp_path = *temp;

  auto job = std::make_shared<PdfJob>();
  // The lambdas copy temp_path and the shared PdfJob, so the completion callback can still run
  // safely after save_pdf has returned.
  auto posted = shell::with_page_view(app, page, [temp_path, job](WebKitWebView* view, GtkWindow* window) {
    // The callback's success flag is ignored; completion is judged from the file contents by
    // await_pdf.
    shell::print_to_pdf(view, window, temp_path, [temp_path, job](bool) {
      job->ended = true;
      // A job that outlived its command must not leave its file behind.
      if (job->abandoned) ::unlink(temp_path.c_str());
    });
  });
  // If the print cannot be posted, the temporary file is removed and the posting error is
  // answered.
  if (!posted) {
    ::unlink(temp_path.c_str());
    return fail(posted.error());
  }
  if (await_pdf(temp_path, [job] { return job->ended.load(); }, wait)) return place_pdf(temp_path, beside, target, *chosen);
  // abandoned is set before the unlink, so a callback that runs later removes any file the job
  // wrote after this point.
  job->abandoned = true;
  ::unlink(temp_path.c_str());
  return fail(kPdfFailed);
}

std::vector<shell::Command> commands() {
  using shell::Invocation;
  return {
      shell::async_command("save_export", {shell::text("fileName"), shell::text("data")},
                           [](Invocation call) -> boost::asio::awaitable<Result<json>> {
                             std::string name = call.args.text("fileName"), data = call.args.text("data");
                             shell::App& app = call.app;
                             // The texts and the app are copied out of the call first and captured
                             // by reference; they live in the coroutine frame until the awaited
                             // blocking work completes.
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
