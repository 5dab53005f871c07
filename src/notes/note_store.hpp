// The note files: the notes, the folders ("groups") and the recording draft as JSON files in the
// application-data folder, written durably, read back with the earlier app's dates converted, and
// imported read-only from the earlier app's folder while the application has no file of its own.
// The functions below work on a folder given by the caller, so they run without the desktop shell;
// the commands only resolve app_data() and call them.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/router.hpp"

namespace quorvane::note_store {

inline constexpr const char* kNotesFile = "meeting-notes.json";
inline constexpr const char* kGroupsFile = "note-groups.json";
inline constexpr const char* kDraftFile = "session-draft.json";
// Under HOME: where the earlier app kept the same two files.
inline constexpr const char* kLegacyFolder = "Library/Application Support/Tressalin";
inline constexpr const char* kDamagedInfix = ".damaged-";

// What load_notes answers and save_notes takes: two JSON arrays whose elements are never inspected
// (apart from the date members of the notes, see migrate_swift_date).
struct StoredNotes {
  json notes = json::array();
  json groups = json::array();
};

// {"notes": [...], "groups": [...]}, in that order.
ordered_json to_json(StoredNotes stored);

// The argument check of save_notes' `payload`: an object with both `notes` and `groups` (other keys
// ignored) or a two-element array [notes, groups]; each must be an array. Answers the object form.
Result<json> check_stored_notes(const json& payload);
// The same from a JSON text, refusing a key given twice. Not on the command path: the page's
// message is written by JSON.stringify, which cannot repeat a key, and the shell has parsed it into
// a value (where a repeated key no longer shows) before the router sees it.
Result<json> check_stored_notes_text(std::string_view text);

// The writing form of every file: compact, keys in ascending byte order, integers as integers, other
// numbers in their shortest round-trip form, UTF-8. Fails on a text that is not valid UTF-8. A large
// array is written in pieces on several threads; joined, the pieces are the writing form.
Result<std::string> writing_form(const json& value);
Result<std::vector<std::string>> writing_form_pieces(const json& value);

// Parses a whole file as one JSON array, exactly as the JSON model's own parser reads it; fails on
// invalid JSON, trailing characters or another top-level value. The text is checked and read by
// simdjson, a large array in slices on several threads.
Result<json> parse_array(std::string_view text);

// Seconds since 2001-01-01T00:00:00Z (the earlier app's dates) as RFC 3339 text with "+00:00";
// nothing when the moment has no calendar date (years -262143 to 262142), however far outside.
std::optional<std::string> swift_date_text(double seconds);
// Replaces a numeric date member of a note object by its text; other values stay as they are.
void migrate_swift_date(json& note, const std::string& key);

// Writes `bytes` (or the pieces, in order) to dir/name through dir/name.tmp: the writes, a full
// sync, a rename, then a sync of the folder so the rename itself survives a power cut. Answers the
// system's error text.
Result<void> write_durably(const std::filesystem::path& dir, const std::string& name,
                           std::string_view bytes);
Result<void> write_durably(const std::filesystem::path& dir, const std::string& name,
                           const std::vector<std::string>& pieces);

// HOME + kLegacyFolder, or nothing when HOME is unset.
std::optional<std::filesystem::path> legacy_folder();

// The folder-level operations behind the commands. Reading a file that is missing gives an empty
// list; a file that cannot be opened or read fails with the system's text and stays where it is;
// only bytes that were read whole and do not parse as an array are moved aside as damaged.
Result<StoredNotes> load_notes_from(const std::filesystem::path& app_dir,
                                    const std::optional<std::filesystem::path>& legacy_dir);
Result<void> save_notes_to(const std::filesystem::path& app_dir, const json& notes,
                           const json& groups);
json load_draft_from(const std::filesystem::path& app_dir);
Result<void> save_draft_to(const std::filesystem::path& app_dir, const json& note);
Result<void> clear_draft_in(const std::filesystem::path& app_dir);

// The bodies of the asynchronous commands load_notes and save_notes (`payload` as the argument check
// answered it). The file work runs on the blocking pool, one call at a time, in the order the calls
// reach these functions; an answer is ready only after every earlier call's file work is done.
boost::asio::awaitable<Result<ordered_json>> load_notes_call();
boost::asio::awaitable<Result<json>> save_notes_call(json payload);

// load_notes and save_notes (asynchronous), load_draft, save_draft, clear_draft (synchronous).
std::vector<shell::Command> commands();

}  // namespace quorvane::note_store
