// Notes files and drafts: the file text parsed as the notes file is, the writing form read back,
// the save_notes argument check, the earlier app's dates, and the folder operations on a temporary
// folder (load with migration and moving a damaged file aside, save, load again).
//
// One input holds up to three files, cut at "\n//--\n" (never found in JSON): the notes, the groups
// and the draft. The first byte chooses where the files lie; 0xFF instead puts the notes text
// into an array of over 1 MB, the size from which arrays are read and written on several threads.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "base/json_keys.hpp"
#include "src/ai/ai_stream.hpp"
#include "src/notes/note_store.hpp"

using quorvane::json;
namespace fs = std::filesystem;
namespace notes = quorvane::note_store;

namespace {

constexpr std::string_view kNextFile = "\n//--\n";

// The whole-text reading parse_array must agree with.
std::optional<json> parse_reference(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  return value;
}

void check_parse_array(std::string_view text) {
  auto parsed = notes::parse_array(text);
  auto reference = parse_reference(text);
  FUZZ_CHECK(parsed.ok() == reference.has_value());
  if (reference) FUZZ_CHECK(*parsed == *reference);
}

void check_writing_form(const json& value) {
  auto written = notes::writing_form(value);
  FUZZ_CHECK(written.ok());  // parsed JSON is valid UTF-8 throughout
  json again = json::parse(*written, nullptr, false);
  FUZZ_CHECK(!again.is_discarded());
  FUZZ_CHECK(again == value);
  auto rewritten = notes::writing_form(again);
  FUZZ_CHECK(rewritten.ok() && *rewritten == *written);
}

// A text member of any bytes: written exactly when it is UTF-8.
void check_text_member(std::string_view bytes) {
  json value = json::object({{"title", std::string(bytes)}});
  auto written = notes::writing_form(value);
  FUZZ_CHECK(written.ok() == quorvane::ai_stream::valid_utf8_bytewise(bytes));
  if (written.ok()) FUZZ_CHECK(json::parse(*written, nullptr, false) == value);
}

void check_payload(std::string_view text) {
  auto checked = notes::check_stored_notes_text(text);
  (void)quorvane::duplicate_key(text);
  if (!checked) return;
  FUZZ_CHECK(checked->is_object() && (*checked)["notes"].is_array() && (*checked)["groups"].is_array());
  auto again = notes::check_stored_notes(json::parse(text.begin(), text.end(), nullptr, false));
  FUZZ_CHECK(again.ok() && *again == *checked);
}

// The date as the system's calendar writes it.
std::optional<std::string> reference_date(double seconds) {
  const double ms_double = std::trunc((seconds + 978307200.0) * 1000.0);
  if (std::isnan(ms_double)) return reference_date(-978307200.0);
  if (std::fabs(ms_double) > 8e18) return std::nullopt;  // not compared
  const auto ms = static_cast<long long>(ms_double);
  long long secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  const int millis = static_cast<int>(ms - secs * 1000);
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  FUZZ_CHECK(gmtime_r(&t, &tm));
  const long long year = tm.tm_year + 1900LL;
  if (year < -262143 || year > 262142) return std::string("none");
  char year_text[24], text[80];
  if (year >= 0 && year <= 9999) std::snprintf(year_text, sizeof year_text, "%04lld", year);
  else std::snprintf(year_text, sizeof year_text, "%c%05lld", year < 0 ? '-' : '+', year < 0 ? -year : year);
  int n = std::snprintf(text, sizeof text, "%s-%02d-%02dT%02d:%02d:%02d", year_text, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis) n += std::snprintf(text + n, sizeof text - n, ".%03d", millis);
  std::snprintf(text + n, sizeof text - n, "+00:00");
  return std::string(text);
}

void check_date(double seconds) {
  auto text = notes::swift_date_text(seconds);
  auto expected = reference_date(seconds);
  if (!expected) return;
  if (*expected == "none") FUZZ_CHECK(!text);
  else FUZZ_CHECK(text && *text == *expected);
}

// The numbers of a notes file, as dates.
void check_dates_in(const json& value) {
  if (value.is_number()) check_date(value.get<double>());
  else if (value.is_structured())
    for (auto& member : value) check_dates_in(member);
}

// ---- folders

const fs::path& scratch() {
  static const fs::path root = [] {
    // TMPDIR when set (scripts/run-fuzz gives each target its own), else memory-backed if there is.
    const char* tmpdir = std::getenv("TMPDIR");
    fs::path base = tmpdir && *tmpdir                   ? fs::path(tmpdir)
                    : ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                        : fs::temp_directory_path();
    std::string pattern = (base / "quorvane-fuzz-notes-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()));
    fs::path made = pattern;
    std::atexit([] { std::error_code ignored; fs::remove_all(scratch(), ignored); });
    return made;
  }();
  return root;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  FUZZ_CHECK(out.good());
}

std::string read_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The note as load_notes leaves it: dates in range as text, updatedAt always there.
void check_migrated(const json& note) {
  if (!note.is_object()) return;
  FUZZ_CHECK(note.contains("updatedAt"));
  for (const char* key : {"createdAt", "updatedAt"}) {
    auto it = note.find(key);
    if (it != note.end() && it->is_number()) FUZZ_CHECK(!notes::swift_date_text(it->get<double>()));
  }
}

void check_folders(std::uint8_t where, const std::vector<std::string_view>& files) {
  const fs::path app = scratch() / "app", legacy = scratch() / "legacy", again = scratch() / "again";
  std::error_code ignored;
  for (auto& dir : {app, legacy, again}) {
    fs::remove_all(dir, ignored);
    fs::create_directories(dir);
  }
  // Each file lies in the application's folder, the earlier app's, or neither.
  const char* names[] = {notes::kNotesFile, notes::kGroupsFile};
  for (int i = 0; i < 2 && i < static_cast<int>(files.size()); ++i) {
    switch ((where >> (2 * i)) & 3) {
      case 0: case 1: write_file(app / names[i], files[i]); break;
      case 2: write_file(legacy / names[i], files[i]); break;
      default: break;
    }
  }
  const bool with_legacy = where & 0x10;
  auto loaded = notes::load_notes_from(app, with_legacy ? std::optional<fs::path>(legacy) : std::nullopt);
  FUZZ_CHECK(loaded.ok());  // a damaged file is moved aside, never an error here
  FUZZ_CHECK(loaded->notes.is_array() && loaded->groups.is_array());
  for (auto& note : loaded->notes) check_migrated(note);

  // A damaged file of the application's own is kept aside, byte for byte.
  for (int i = 0; i < 2 && i < static_cast<int>(files.size()); ++i) {
    if (((where >> (2 * i)) & 3) > 1) continue;
    if (parse_reference(files[i])) {
      FUZZ_CHECK(fs::exists(app / names[i]));
      continue;
    }
    FUZZ_CHECK(!fs::exists(app / names[i]));
    bool kept = false;
    for (auto& entry : fs::directory_iterator(app))
      if (entry.path().filename().string().rfind(std::string(names[i]) + notes::kDamagedInfix, 0) == 0)
        kept = kept || read_back(entry.path()) == files[i];
    FUZZ_CHECK(kept);
  }

  // Saved and loaded again, the notes stay as they are: the migration has nothing left to do.
  FUZZ_CHECK(notes::save_notes_to(again, loaded->notes, loaded->groups).ok());
  auto reloaded = notes::load_notes_from(again, std::nullopt);
  FUZZ_CHECK(reloaded.ok());
  FUZZ_CHECK(reloaded->notes == loaded->notes && reloaded->groups == loaded->groups);
  const json answer = json::parse(notes::to_json(*reloaded).dump());
  FUZZ_CHECK(answer == json::object({{"notes", loaded->notes}, {"groups", loaded->groups}}));

  // The draft: an object or nothing; saved, it reads back the same; cleared, it is gone.
  if (files.size() > 2) write_file(app / notes::kDraftFile, files[2]);
  json draft = notes::load_draft_from(app);
  FUZZ_CHECK(draft.is_null() || draft.is_object());
  if (draft.is_object()) {
    FUZZ_CHECK(notes::save_draft_to(again, draft).ok());
    FUZZ_CHECK(notes::load_draft_from(again) == draft);
  }
  FUZZ_CHECK(notes::clear_draft_in(again).ok());
  FUZZ_CHECK(notes::load_draft_from(again).is_null());
}

// The text as 64 elements of an array made larger than 1 MB by one long string in the middle:
// the size is reached without the cost of a million small values.
void check_large(std::string_view text) {
  if (text.empty()) return;
  std::string big = "[";
  for (int i = 0; i < 64; ++i) {
    big += text;
    big += ',';
    if (i == 31) big += "\"" + std::string((1u << 20) + 16, 'x') + "\",";
  }
  big.back() = ']';
  check_parse_array(big);
  // A large array is written in pieces on several threads; joined, they are the writing form.
  auto value = parse_reference(big);
  if (!value) return;
  auto whole = notes::writing_form(*value);
  auto pieces = notes::writing_form_pieces(*value);
  FUZZ_CHECK(whole.ok() && pieces.ok());
  std::string joined;
  for (auto& piece : *pieces) joined += piece;
  FUZZ_CHECK(joined == *whole);
  FUZZ_CHECK(json::parse(joined, nullptr, false) == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t where = in.byte();
  std::string_view body = in.rest();
  auto files = fuzz::sections(body, kNextFile);
  if (where == 0xFF) {
    check_large(files[0]);
    return 0;
  }

  double seconds;
  if (body.size() >= sizeof seconds) {
    std::memcpy(&seconds, body.data(), sizeof seconds);
    check_date(seconds);
  }
  for (auto file : files) {
    check_parse_array(file);
    json value = json::parse(file.begin(), file.end(), nullptr, false);
    if (!value.is_discarded()) {
      check_writing_form(value);
      check_dates_in(value);
    }
    check_text_member(file);
    check_payload(file);
  }
  check_folders(where, files);
  return 0;
}
