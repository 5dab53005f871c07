/*
 * Keeps one translation style for the whole process in a mutex-guarded optional that `load` fills
 * from a JSON file and every store replaces. A store cleans the style, rewrites the file, and only
 * after a successful write replaces the value in memory and hands the JSON form to the emitter, so
 * a failed write leaves memory and listeners untouched. `parse` refuses anything but an object
 * with both members as strings, each given once; `cleaned` then makes the value fit.
 * `instructions` turns the current value into the block that prompts append.
 */
#include "src/live/translation_style.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>

#include "base/json_keys.hpp"
#include "base/text.hpp"
#include "shell/app.hpp"
#include "src/app/app_folders.hpp"

namespace quorvane::translation_style {

namespace fs = std::filesystem;

namespace {

// Held only to copy or replace the value, never across file access or an emit.
std::mutex current_mutex;
// Empty until a load found a usable file or a store succeeded; readers then get a
// default-constructed style.
std::optional<TranslationStyle> current;

void replace_current(std::optional<TranslationStyle> value) {
  std::lock_guard lock(current_mutex);
  current = std::move(value);
}

// A missing or unopenable file, or a read error part-way, gives nothing; an empty file gives empty
// text.
std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

// Creates or truncates the file and writes the whole text over it.
bool write_in_place(const fs::path& file, std::string_view bytes) {
  // Mode 0666 is narrowed by the process umask; O_CLOEXEC keeps the descriptor out of child
  // processes.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // An interrupted write is retried; a write of zero bytes counts as failure, so the loop cannot
    // spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failing close fails the store even when every byte was written.
  if (::close(fd) != 0) ok = false;
  return ok;
}

std::string without_guillemets(std::string_view note) {
  std::string out;
  out.reserve(note.size());
  for (std::size_t i = 0; i < note.size();) {
    // The note is placed between kNoteBefore's « and kNoteAfter's », so its own guillemets become
    // '"' and cannot close the quote early: «x» becomes "x". Both marks are two bytes in UTF-8,
    // hence one step size for either.
    if (note.substr(i).starts_with("«") || note.substr(i).starts_with("»")) {
      out += '"';
      i += std::string_view("«").size();
    } else {
      out += note[i++];
    }
  }
  return out;
}

}  // namespace

TranslationStyle TranslationStyle::cleaned() const {
  TranslationStyle out;
  // Comparison is exact, so "Literal" becomes "natural".
  out.style = known_style(style) ? style : "natural";
  const std::string collapsed = text::collapse_white_space(note);
  // The limit counts characters, not bytes, so multi-byte Vietnamese letters do not shorten it.
  out.note = std::string(text::first_scalars(collapsed, kNoteLimit));
  return out;
}

bool known_style(std::string_view name) { return name == "natural" || name == "literal" || name == "terms"; }

ordered_json to_json(const TranslationStyle& style) {
  ordered_json out = ordered_json::object();
  out["style"] = style.style;
  out["note"] = style.note;
  return out;
}

std::optional<TranslationStyle> parse(std::string_view text) {
  // Other members are ignored, even repeated ones.
  if (duplicate_key(text, {"style", "note"})) return std::nullopt;
  const json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto style = value.find("style");
  auto note = value.find("note");
  // {"style":"terms"} with no note is refused whole, not half taken.
  if (style == value.end() || note == value.end() || !style->is_string() || !note->is_string()) return std::nullopt;
  return TranslationStyle{style->get<std::string>(), note->get<std::string>()};
}

std::optional<fs::path> path(shell::App&) {
  auto folder = app_data();
  if (!folder) return std::nullopt;
  return *folder / kFileName;
}

void load_from(const std::optional<fs::path>& file) {
  std::optional<TranslationStyle> loaded;
  // Any failed step leaves `loaded` empty, and the replace below then clears whatever was current.
  if (file)
    if (auto bytes = read_file(*file))
      if (auto style = parse(*bytes)) loaded = style->cleaned();
  replace_current(std::move(loaded));
}

void load(shell::App& app) { load_from(path(app)); }

TranslationStyle translation_style_get() {
  std::lock_guard lock(current_mutex);
  return current.value_or(TranslationStyle{});
}

Result<TranslationStyle> store(const std::optional<fs::path>& file, const TranslationStyle& style, const Emit& emit) {
  TranslationStyle clean = style.cleaned();
  // No path: nothing is written, the current style and listeners stay as they were.
  if (!file) return fail(kNotStored);
  std::error_code ignored;  // a folder that cannot be made shows in the write below
  fs::create_directories(file->parent_path(), ignored);
  if (!write_in_place(*file, to_json(clean).dump())) return fail(kNotStored);
  // The lock is taken and released inside replace_current, so the emit below runs without it.
  replace_current(clean);
  // An empty Emit, as tests may pass, just skips the event.
  if (emit) emit(to_json(clean));
  return clean;
}

namespace {
// Every window hears of each store.
Emit to_every_window(shell::App& app) {
  return [&app](const ordered_json& payload) { app.emit(kChangedEvent, payload); };
}
}  // namespace

Result<TranslationStyle> translation_style_set(shell::App& app, TranslationStyle style) {
  return store(path(app), style, to_every_window(app));
}

Result<TranslationStyle> choose_in(const std::optional<fs::path>& file, std::string_view name, const Emit& emit) {
  if (!known_style(name)) return fail(kInvalidStyle);
  // The current note is kept: choosing "terms" while the note is "x" stores
  // {"style":"terms","note":"x"}.
  TranslationStyle next = translation_style_get();
  next.style = std::string(name);
  return store(file, next, emit);
}

Result<TranslationStyle> choose(shell::App& app, std::string_view name) {
  return choose_in(path(app), name, to_every_window(app));
}

std::string instructions() {
  const TranslationStyle style = translation_style_get();
  std::string joined;
  if (style.style == "literal") joined = kLiteralText;
  if (style.style == "terms") joined = kTermsText;
  if (!style.note.empty()) {
    // A space separates the style's text from the note's introduction only when both are present.
    if (!joined.empty()) joined += ' ';
    joined += kNoteBefore;
    joined += without_guillemets(style.note);
    joined += kNoteAfter;
  }
  // "natural" with an empty note adds nothing to the system text.
  if (joined.empty()) return {};
  // Example: "literal" with no note gives "\n" + kHeading + kLiteralText; the line feed sets the
  // block off from the text before it.
  std::string out = "\n";
  out += kHeading;
  out += joined;
  return out;
}

void forget() { replace_current(std::nullopt); }

std::vector<shell::Command> commands() {
  std::vector<shell::Command> out;
  out.push_back(shell::sync_command("translation_style_get", {}, [](shell::Invocation&) -> Result<ordered_json> {
    return to_json(translation_style_get());
  }));
  out.push_back(shell::sync_command(
      "translation_style_set", {shell::record_of<TranslationStyle>("style")},
      [](shell::Invocation& call) -> Result<ordered_json> {
        // The argument is read through the record description, which requires both "style" and
        // "note".
        auto stored = translation_style_set(call.app, call.args.read<TranslationStyle>("style"));
        if (!stored) return std::move(stored).take_error();
        return to_json(*stored);
      }));
  return out;
}

}  // namespace quorvane::translation_style
