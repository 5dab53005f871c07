/*
 * Tests for the note store: it loads the notes and groups lists from the application's folder,
 * falling back file by file to the earlier app's folder under HOME. They also cover how loading
 * turns the earlier app's numeric dates into text, moves damaged files of its own aside and fails
 * on files it cannot read. Further tests cover saving in a byte-exact writing form through a
 * temporary file, the parsing of large arrays, the draft file, and the async commands on the
 * shared runtime. The fixture gives each test an empty temporary root, and load_in_child runs
 * loads that exhaust descriptors or may hang in a forked process.
 */
#include "src/notes/note_store.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>

#include "shell/runtime.hpp"

namespace quorvane::note_store {
namespace {
namespace fs = std::filesystem;

// Reads the file as raw bytes. When nothing can be read, such as a missing temporary file, the
// result is an empty string, so callers check existence separately where that matters.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so tests can write into folders the store has not made yet.
// Binary mode keeps every byte as given, including the invalid UTF-8 some tests need on disk.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Damaged copies moved aside beside `name`.
std::vector<fs::path> damaged_copies(const fs::path& dir, const std::string& name) {
  // Matches entries whose name starts with `name` followed by kDamagedInfix (rfind at 0 is a
  // starts-with test). A folder that does not exist yields an empty list, so callers may check
  // folders the load never created.
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(name + kDamagedInfix, 0) == 0) out.push_back(e.path());
  return out;
}

// Each test gets its own mkdtemp root. app_ stands for the application's data folder and legacy_
// for the earlier app's folder inside home_. SetUp creates none of them, so every test starts with
// nothing on disk except the empty root.
class NoteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/note_store_test.XXXXXX";
    root_ = mkdtemp(tmpl);
    app_ = root_ / "data" / "local.quorvane.desktop";
    home_ = root_ / "home";
    legacy_ = home_ / kLegacyFolder;
  }
  // Removes everything the test left, including damaged copies and torn temporary files.
  void TearDown() override { fs::remove_all(root_); }

  // Always passes legacy_ as the earlier app's folder. A failed load is recorded as a test failure
  // but still returns empty lists, so the caller's later comparisons run and report too.
  StoredNotes load() {
    auto r = load_notes_from(app_, legacy_);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? std::move(r).value() : StoredNotes{};
  }

  // Only root_ exists after SetUp; the other three paths are created by the individual tests as
  // needed.
  fs::path root_, app_, home_, legacy_;
};

// ---- which folder each file comes from ---------------------------------------------------------

TEST_F(NoteStore, EachFileFallsBackToTheEarlierAppOnItsOwn) {
  // Each flag says whether that file exists before the load. home=false passes no legacy folder at
  // all, as when HOME is unset.
  struct Case {
    const char* name;
    bool app_notes, app_groups, legacy_notes, legacy_groups, home;
    json want_notes, want_groups;
  };
  const json app_n = json::array({"app-note"}), app_g = json::array({"app-group"});
  const json old_n = json::array({"old-note"}), old_g = json::array({"old-group"});
  const json none = json::array();
  // The mixed rows show that notes and groups each choose their source independently. For example,
  // "own notes, legacy groups" gives the app's notes alongside the earlier app's groups.
  const std::vector<Case> cases = {
      {"no own files, both legacy", false, false, true, true, true, old_n, old_g},
      {"own notes, legacy groups", true, false, true, true, true, app_n, old_g},
      {"own groups, legacy notes", false, true, true, true, true, old_n, app_g},
      {"own files win", true, true, true, true, true, app_n, app_g},
      {"HOME unset", false, false, true, true, false, none, none},
      {"nothing anywhere", false, false, false, false, true, none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are cleared between rows, so files from one row cannot satisfy the next.
    fs::remove_all(root_ / "data");
    fs::remove_all(home_);
    if (c.app_notes) put(app_ / kNotesFile, app_n.dump());
    if (c.app_groups) put(app_ / kGroupsFile, app_g.dump());
    if (c.legacy_notes) put(legacy_ / kNotesFile, old_n.dump());
    if (c.legacy_groups) put(legacy_ / kGroupsFile, old_g.dump());
    // In the "HOME unset" row the legacy files are on disk but their folder is not passed, so both
    // lists come back empty.
    auto r = load_notes_from(app_, c.home ? std::optional(legacy_) : std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->notes, c.want_notes);
    EXPECT_EQ(r->groups, c.want_groups);
    // Loading never writes: not in the application's folder, not in the earlier app's.
    EXPECT_EQ(fs::exists(app_ / kNotesFile), c.app_notes);
    EXPECT_EQ(fs::exists(app_ / kGroupsFile), c.app_groups);
  }
}

// legacy_folder is derived from HOME: with HOME set it is home_ joined with kLegacyFolder, and
// with HOME unset there is none. The test leaves HOME unset when it ends.
TEST_F(NoteStore, LegacyFolderIsUnderHome) {
  setenv("HOME", home_.c_str(), 1);
  EXPECT_EQ(legacy_folder(), legacy_);
  unsetenv("HOME");
  EXPECT_EQ(legacy_folder(), std::nullopt);
}

// ---- the earlier app's dates -------------------------------------------------------------------

// Seconds since 2001 of a UTC calendar day (the reference count, independent of the code's own).
double swift_seconds(long long y, unsigned m, unsigned d, long long second_of_day = 0) {
  // Counts the year from March, so a leap day falls at the end of the counted year. For example,
  // January 2001 is month ten of the year 2000.
  y -= m <= 2;
  // An era spans 400 years. Subtracting 399 for negative years makes the division round toward
  // minus infinity, so year -1 falls in era -1 rather than era 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // Day of the March-based year. For January, the month index is 10 and (153*10+2)/5 = 306, so
  // January 1 is day 306.
  const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Each era holds 146097 days. The offset makes 1970-01-01 day zero: for 1970-01-01, era 4 and
  // doe 135080 give 584388+135080-719468 = 0.
  const long long days = era * 146097 + doe - 719468;
  // 978307200 is 11323 days of 86400 seconds, the Unix time of 2001-01-01, so
  // swift_seconds(2001,1,1) is 0, matching the first case below.
  return static_cast<double>(days * 86400 + second_of_day - 978307200LL);
}

TEST(SwiftDate, TextOfEachMoment) {
  struct Case {
    double seconds;
    std::optional<std::string> want;
  };
  // Together, the expected texts show several rules. Whole seconds carry no fraction. Milliseconds
  // are cut toward zero on the 1970-based count: -0.0004 since 2001 is a positive Unix time and
  // drops to .999, while -0.0004 around 1970 rises to the epoch. Years past 9999 get a '+'.
  // Negative years use five digits. The range runs from -262143-01-01 to
  // +262142-12-31T23:59:59.999. NaN gives the 1970 epoch.
  const std::vector<Case> cases = {
      {0, "2001-01-01T00:00:00+00:00"},
      {0.5, "2001-01-01T00:00:00.500+00:00"},
      {-978307200, "1970-01-01T00:00:00+00:00"},
      {-978307200.5, "1969-12-31T23:59:59.500+00:00"},
      {0.0004, "2001-01-01T00:00:00+00:00"},             // below a millisecond: cut off
      {-0.0004, "2000-12-31T23:59:59.999+00:00"},
      {-978307200.0004, "1970-01-01T00:00:00+00:00"},     // cut toward zero, not down
      {736218000.123, "2024-05-01T01:00:00.123+00:00"},
      {swift_seconds(9999, 12, 31, 86399), "9999-12-31T23:59:59+00:00"},
      {swift_seconds(10000, 1, 1), "+10000-01-01T00:00:00+00:00"},
      {swift_seconds(0, 1, 1), "0000-01-01T00:00:00+00:00"},
      {swift_seconds(-1, 12, 31), "-00001-12-31T00:00:00+00:00"},
      {swift_seconds(262142, 12, 31, 86399), "+262142-12-31T23:59:59+00:00"},
      {swift_seconds(262143, 1, 1), std::nullopt},
      {swift_seconds(-262143, 1, 1), "-262143-01-01T00:00:00+00:00"},
      {swift_seconds(-262143, 1, 1) - 1, std::nullopt},
      {1e300, std::nullopt},
      {-1e300, std::nullopt},
      {std::nan(""), "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(swift_date_text(c.seconds), c.want);
  }
}

// Moments far outside the calendar, at the edges of 64-bit milliseconds and of doubles: no date,
// and no arithmetic on the way may leave its range (the sanitizer build checks that).
TEST(SwiftDate, ExtremeMomentsHaveNoDate) {
  const double max = std::numeric_limits<double>::max();
  const double int64_ms_edge = 9223372036854775807.0 / 1000.0;  // seconds where milliseconds overflow
  struct Case {
    double seconds;
    std::optional<std::string> want;
  };
  // The rows probe both edges of the limits: values just past the int64 millisecond limit before
  // and after the 2001 shift, values past the calendar while milliseconds still fit, denormals and
  // negative zero, and one second and half a second around each calendar end.
  const std::vector<Case> cases = {
      {-1e300, std::nullopt},
      {1e300, std::nullopt},
      {max, std::nullopt},
      {-max, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {int64_ms_edge, std::nullopt},
      {-int64_ms_edge, std::nullopt},
      {-int64_ms_edge - 978307200.0, std::nullopt},
      {int64_ms_edge - 978307200.0, std::nullopt},
      {-9.3e15, std::nullopt},
      {9.3e15, std::nullopt},
      {-8.3e15, std::nullopt},  // about year -261,000,000: milliseconds still fit, the calendar does not
      {std::numeric_limits<double>::denorm_min(), "2001-01-01T00:00:00+00:00"},
      {-std::numeric_limits<double>::denorm_min(), "2001-01-01T00:00:00+00:00"},
      {-0.0, "2001-01-01T00:00:00+00:00"},
      {swift_seconds(-262143, 1, 1) - 1, std::nullopt},
      {swift_seconds(-262143, 1, 1), "-262143-01-01T00:00:00+00:00"},
      {swift_seconds(262143, 1, 1) - 0.5, "+262142-12-31T23:59:59.500+00:00"},
      {swift_seconds(262143, 1, 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << c.seconds);
    EXPECT_EQ(swift_date_text(c.seconds), c.want);
    // migrate_swift_date must agree with swift_date_text: the field becomes the text when a date
    // exists and keeps the original number, unchanged, when none does.
    json note = {{"createdAt", c.seconds}};
    migrate_swift_date(note, "createdAt");
    if (c.want) {
      EXPECT_EQ(note["createdAt"], *c.want);
    } else {
      EXPECT_EQ(note["createdAt"], c.seconds);
    }
  }
}

// Only note objects change. A numeric createdAt or updatedAt becomes date text. A missing
// updatedAt is copied from createdAt after conversion, or set to null when createdAt is absent, as
// rows c, h and f show. Other values, and non-object elements, stay exactly as they were.
TEST_F(NoteStore, LoadingConvertsNumericDatesOfNotesOnly) {
  const json notes = json::parse(R"([
    {"id":"a","createdAt":0},
    {"id":"b","createdAt":0.5,"updatedAt":-978307200},
    {"id":"c","createdAt":1e300},
    {"id":"d","createdAt":"2024-05-01T08:00:00Z"},
    {"id":"e","createdAt":"x","updatedAt":null},
    {"id":"f"},
    {"id":"g","createdAt":0,"updatedAt":"kept"},
    {"id":"h","createdAt":true},
    42, "text", null, [0]
  ])");
  put(app_ / kNotesFile, notes.dump());
  // The group carries a numeric createdAt to show that group dates are never converted.
  put(app_ / kGroupsFile, R"([{"id":"g1","name":"Nhóm","createdAt":0}])");
  const StoredNotes got = load();
  const json want = json::parse(R"([
    {"id":"a","createdAt":"2001-01-01T00:00:00+00:00","updatedAt":"2001-01-01T00:00:00+00:00"},
    {"id":"b","createdAt":"2001-01-01T00:00:00.500+00:00","updatedAt":"1970-01-01T00:00:00+00:00"},
    {"id":"c","createdAt":1e300,"updatedAt":1e300},
    {"id":"d","createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00Z"},
    {"id":"e","createdAt":"x","updatedAt":null},
    {"id":"f","updatedAt":null},
    {"id":"g","createdAt":"2001-01-01T00:00:00+00:00","updatedAt":"kept"},
    {"id":"h","createdAt":true,"updatedAt":true},
    42, "text", null, [0]
  ])");
  EXPECT_EQ(got.notes, want);
  EXPECT_EQ(got.groups, json::parse(R"([{"id":"g1","name":"Nhóm","createdAt":0}])"));
  // Converted dates reach the disk only with the page's next save.
  EXPECT_EQ(slurp(app_ / kNotesFile), notes.dump());
}

// ---- damaged files -----------------------------------------------------------------------------

TEST_F(NoteStore, DamagedOwnFileIsMovedAsideByteForByte) {
  // Each content reads but is not a JSON array of valid text, including an empty file and a file
  // that holds a JSON object.
  const std::vector<std::pair<const char*, std::string>> contents = {
      {"object", R"({"notes":[]})"},
      {"not JSON", "this is not json"},
      {"trailing characters", R"([{"id":"a"}] x)"},
      {"two arrays", "[1][2]"},
      {"cut short", R"([{"id":"a"},{"id":)"},
      {"empty file", ""},
      {"invalid UTF-8", "[\"\xff\"]"},
  };
  for (const char* name : {kNotesFile, kGroupsFile}) {
    for (const auto& [what, bytes] : contents) {
      SCOPED_TRACE(std::string(name) + ": " + what);
      fs::remove_all(root_ / "data");
      // The other file holds a valid list, to show that a damaged file affects only its own list.
      const std::string other = name == std::string(kNotesFile) ? kGroupsFile : kNotesFile;
      put(app_ / name, bytes);
      put(app_ / other, R"([{"id":"kept"}])");
      // The earlier app's copy is not used in place of a damaged file of our own.
      put(legacy_ / name, R"([{"id":"legacy"}])");
      const StoredNotes got = load();
      const json& damaged = name == std::string(kNotesFile) ? got.notes : got.groups;
      const json& intact = name == std::string(kNotesFile) ? got.groups : got.notes;
      // A damaged file of the app's own yields an empty list, while the intact file still loads.
      EXPECT_EQ(damaged, json::array());
      EXPECT_EQ(intact.at(0).at("id"), "kept");
      // The original name is gone and exactly one copy exists beside it, holding the damaged bytes
      // unchanged.
      EXPECT_FALSE(fs::exists(app_ / name));
      const auto copies = damaged_copies(app_, name);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(slurp(copies[0]), bytes);
      // The copy's name is the file name, then kDamagedInfix, then a number. The check reads that
      // number as Unix milliseconds, so a small counter in that place would fail.
      const std::string suffix = copies[0].filename().string().substr(std::strlen(name) + std::strlen(kDamagedInfix));
      EXPECT_GT(std::stoll(suffix), 1'600'000'000'000LL);  // Unix milliseconds
      // The intact file gets no copy, and the earlier app's file is not touched.
      EXPECT_TRUE(damaged_copies(app_, other).empty());
      EXPECT_EQ(slurp(legacy_ / name), R"([{"id":"legacy"}])");
    }
  }
}

// What a load answered, from a child process so that a load that hangs or changes the process's
// limits cannot take the test with it. Nothing: the load did not end within the deadline.
std::optional<Result<StoredNotes>> load_in_child(const fs::path& app, const std::optional<fs::path>& legacy,
                                                 const std::function<void()>& before = {}) {
  // The child reports through a pipe; out[0] is the parent's read end and out[1] the child's write
  // end.
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const pid_t child = fork();
  // In the child, `before` runs first so that it can change limits only for this process. The
  // answer is "ok" plus the to_json text, or "error" plus the message. _exit skips the forked
  // copy's exit handlers, so the test framework never shuts down twice. A short write exits with
  // 2.
  if (child == 0) {
    close(out[0]);
    if (before) before();
    auto r = load_notes_from(app, legacy);
    const std::string answer = r.ok() ? "ok" + to_json(*r).dump() : "error" + r.error();
    if (write(out[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) _exit(2);
    _exit(0);
  }
  // The parent closes its copy of the write end, so read returns 0 once the child has exited,
  // rather than blocking forever.
  close(out[1]);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each pass polls with whatever time remains before the 30-second deadline. A timeout or poll
  // failure kills and reaps the child and returns nothing, which callers treat as a load that did
  // not end.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      close(out[0]);
      return std::nullopt;
    }
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    // A result of 0 is end of file, meaning the child has written everything and exited. A
    // negative result also ends the loop.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  waitpid(child, nullptr, 0);
  // The prefix decides the result: "error" has five characters and "ok" has two. Any other answer,
  // such as an empty one from a child that died, counts as no answer.
  if (answer.rfind("error", 0) == 0) return Result<StoredNotes>(fail(answer.substr(5)));
  if (answer.rfind("ok", 0) != 0) return std::nullopt;
  const json both = json::parse(answer.substr(2));
  // The lists are rebuilt from the "notes" and "groups" keys that to_json wrote in the child.
  return Result<StoredNotes>(StoredNotes{both.at("notes"), both.at("groups")});
}

// A notes or groups file that is there but cannot be opened or read is not damaged: the load fails
// with the system's text, the file stays where it is, untouched, and nothing is read in its place.
TEST_F(NoteStore, FilesThatCannotBeReadFailTheLoadAndStayInPlace) {
  // make places the unreadable entry at the file's path. in_child runs only in the loading
  // process. error is the exact message expected.
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> make;  // puts the unreadable thing at the path
    std::function<void()> in_child;             // set up inside the loading process
    std::string error;
  };
  auto folder = [](const fs::path& p) { fs::create_directories(p); };
  // A named pipe exists at the path but is not a regular file. Opening it for reading could block,
  // which is one reason the load runs under a deadline.
  auto fifo = [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
  auto healthy = [](const fs::path& p) { put(p, R"([{"id":"kept"}])"); };
  // The relative target is the link's own name, so resolving it loops until the system reports too
  // many levels.
  auto loop = [](const fs::path& p) { fs::create_symlink(p.filename(), p); };
  // Every descriptor taken: the next open fails with EMFILE.
  auto no_descriptors = [] {
    // Soft and hard limits drop to 64, then dup consumes every remaining descriptor. This happens
    // in the child only, because an unprivileged process cannot raise its hard limit back.
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (dup(0) >= 0) {
    }
  };
  const std::vector<Case> cases = {
      {"notes path is a folder", kNotesFile, folder, {}, "Is a directory (os error 21)"},
      {"groups path is a folder", kGroupsFile, folder, {}, "Is a directory (os error 21)"},
      {"notes path is a pipe", kNotesFile, fifo, {}, "meeting-notes.json is not a regular file"},
      {"too many open files", kNotesFile, healthy, no_descriptors, "Too many open files (os error 24)"},
      {"notes path is a link to itself", kNotesFile, loop, {},
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "data");
    fs::remove_all(home_);
    fs::create_directories(app_);
    const std::string other = c.file == std::string(kNotesFile) ? kGroupsFile : kNotesFile;
    put(app_ / other, R"([{"id":"other"}])");
    c.make(app_ / c.file);
    // The earlier app's files are not read in place of ours.
    put(legacy_ / kNotesFile, R"([{"id":"legacy"}])");
    put(legacy_ / kGroupsFile, R"([{"id":"legacy"}])");
    // symlink_status does not follow links, so the self-link is compared as a link rather than as
    // a failed lookup.
    const auto before = fs::symlink_status(app_ / c.file).type();

    const auto got = load_in_child(app_, legacy_, c.in_child);
    ASSERT_TRUE(got.has_value()) << "the load did not end";
    ASSERT_FALSE(got->ok()) << to_json(**got).dump();
    EXPECT_EQ(got->error(), c.error);
    EXPECT_EQ(fs::symlink_status(app_ / c.file).type(), before);
    // Only the regular-file case has contents that can be compared afterwards.
    if (before == fs::file_type::regular) {
      EXPECT_EQ(slurp(app_ / c.file), R"([{"id":"kept"}])");
    }
    // An unreadable file is never treated as damaged: neither file gets a copy.
    EXPECT_TRUE(damaged_copies(app_, c.file).empty());
    EXPECT_TRUE(damaged_copies(app_, other).empty());
    EXPECT_EQ(slurp(app_ / other), R"([{"id":"other"}])");
  }
}

// The page saves only after a load succeeded: once the cause is gone, the same file loads whole.
TEST_F(NoteStore, AFileThatCouldNotBeReadLoadsOnceItCanBe) {
  // createdAt "x" is a string, so it is kept as it is, and loading fills updatedAt from it.
  put(app_ / kNotesFile, R"([{"id":"n1","createdAt":"x"}])");
  const auto failed = load_in_child(app_, legacy_, [] {
    rlimit limit{64, 64};
    setrlimit(RLIMIT_NOFILE, &limit);
    while (dup(0) >= 0) {
    }
  });
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->ok());
  // The failed attempt in the child moved nothing, so the parent's normal load sees the original
  // file whole.
  const StoredNotes got = load();
  EXPECT_EQ(got.notes, json::parse(R"([{"id":"n1","createdAt":"x","updatedAt":"x"}])"));
}

// The earlier app's files are read-only to the load. Notes that do not parse give an empty list,
// and "[1]" loads as it is because it is an array.
TEST_F(NoteStore, DamagedLegacyFileIsNeverMoved) {
  put(legacy_ / kNotesFile, "{broken");
  put(legacy_ / kGroupsFile, "[1]");
  const StoredNotes got = load();
  EXPECT_EQ(got.notes, json::array());
  EXPECT_EQ(got.groups, json::array({1}));
  EXPECT_EQ(slurp(legacy_ / kNotesFile), "{broken");
  EXPECT_TRUE(damaged_copies(legacy_, kNotesFile).empty());
  // Loading from the legacy folder never creates the application's own folder.
  EXPECT_FALSE(fs::exists(app_));
}

TEST_F(NoteStore, FailedMoveAsideIsAnErrorNotAnEmptyList) {
  // A folder path so long that the damaged copy's name no longer fits in a path, while the notes
  // file's own name still does: the rename fails even for root.
  fs::path deep = root_;
  // Components are appended until deep is at least `want` characters long. The assert below then
  // bounds deep joined with kNotesFile to 4095 characters, leaving at most five spare, so the
  // longer name of the damaged copy is what overflows.
  const std::size_t want = 4095 - 1 - std::strlen(kNotesFile) - 5;
  while (deep.string().size() < want) {
    // room leaves one character for the separator, and 200 keeps each component below the usual
    // 255-byte name limit. Example: with deep at 4000 characters and want at 4070, room is 69,
    // giving exactly 4070.
    const std::size_t room = want - deep.string().size() - 1;
    deep /= std::string(std::min<std::size_t>(room, 200), 'd');
  }
  ASSERT_LE((deep / kNotesFile).string().size(), 4095u);
  fs::create_directories(deep);
  put(deep / kNotesFile, "not json");
  auto r = load_notes_from(deep, std::nullopt);
  ASSERT_FALSE(r.ok());
  // A failed move aside surfaces as a system error rather than as an empty list, and the damaged
  // file keeps its bytes.
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_EQ(slurp(deep / kNotesFile), "not json");
}

// ---- writing ------------------------------------------------------------------------------------

TEST(WritingForm, KeysSortedNumbersInTheirShortestForm) {
  struct Case {
    const char* in;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({"b":1,"a":{"z":null,"y":[true,false]},"B":2,"é":3,"":4})",
       R"({"":4,"B":2,"a":{"y":[true,false],"z":null},"b":1,"é":3})"},
      {"[1,-1,0,18446744073709551615,-9223372036854775808]",
       "[1,-1,0,18446744073709551615,-9223372036854775808]"},
      {"[1.0,0.5,-0.0,0.1,123456.789,1e15,1e16,1.5e21,100000000000000000000]",
       "[1.0,0.5,-0.0,0.1,123456.789,1000000000000000.0,1e16,1.5e21,1e20]"},
      {"[1e300,1e-7,1.5e-7,0.0001,0.00001,1e-6,2.5E+3,5e-324]",
       "[1e300,1e-7,1.5e-7,0.0001,0.00001,1e-6,2500.0,5e-324]"},
      {R"(["a\"b\\c\n\r\t\b\f\u0001\u001f/\u00e9 x\u007f"])",
       "[\"a\\\"b\\\\c\\n\\r\\t\\b\\f\\u0001\\u001f/\xc3\xa9 x\x7f\"]"},
      {R"(["\ud83d\ude00"])", "[\"\xf0\x9f\x98\x80\"]"},
      {" [ ] ", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The integer literal 1e20 exceeds uint64 and is parsed as a double, which is why it is
    // written back as 1e20.
    auto out = writing_form(json::parse(c.in));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, c.want);
    // Every form reads back to the same value.
    EXPECT_EQ(json::parse(*out), json::parse(c.in));
  }
}

TEST(WritingForm, RefusesTextThatIsNotUtf8) {
  // None of these byte sequences is well-formed UTF-8. Each is refused both as a string value and
  // as an object key, while accented and four-byte text is accepted.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xe1\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(writing_form(json::array({std::string(bad)})).ok());
    EXPECT_FALSE(writing_form(json::object({{std::string(bad), 1}})).ok());
  }
  EXPECT_TRUE(writing_form(json("Tiếng Việt \xf0\x9f\x98\x80")).ok());
}

// A large array is written in pieces on several threads; joined, they are exactly the form of the
// elements written one by one, and one bad text anywhere refuses the whole.
TEST(WritingForm, LargeArraysInPiecesJoinToTheSameForm) {
  json notes = json::array();
  std::string want = "[";
  // Notes vary the number type (quarter fractions on two of every three, negative integers
  // otherwise), the text length and the escapes, so piece boundaries fall on different kinds of
  // element.
  for (int i = 0; i < 1000; ++i) {
    json note = {{"id", std::to_string(i)}, {"n", i % 3 ? json(i * 0.25) : json(-i)},
                 {"t", std::string(i % 50, 'a') + "\"\\\n\x01Tiếng Việt"}, {"list", json::array({i, nullptr, true})}};
    notes.push_back(note);
    if (i) want += ',';
    // The expected text is the per-note forms joined with commas inside brackets. Whatever the
    // pieces are, their concatenation must equal this.
    want += *writing_form(note);
  }
  want += ']';
  auto pieces = writing_form_pieces(notes);
  ASSERT_TRUE(pieces.ok()) << pieces.error();
  // Requiring more than one piece ensures that 1000 notes actually exercise the split path.
  EXPECT_GT(pieces->size(), 1u);
  std::string joined;
  for (const auto& p : *pieces) joined += p;
  EXPECT_EQ(joined, want);
  EXPECT_EQ(*writing_form(notes), want);

  // A bad text placed in the first, a middle and the last element must each refuse the whole
  // array, whichever piece it lands in.
  for (std::size_t at : {std::size_t{0}, std::size_t{517}, std::size_t{999}}) {
    json bad = notes;
    bad[at]["t"] = std::string("ok \xe1\x80");
    EXPECT_FALSE(writing_form(bad).ok()) << at;
  }
}

TEST_F(NoteStore, SaveWritesTheWritingFormAndLoadReadsItBack) {
  // A note as the page orders its keys.
  const json note = json::parse(
      R"({"id":"n1","title":"Họp","createdAt":"2024-05-01T08:00:00.000Z","updatedAt":"2024-05-01T09:00:00.000Z","duration":1.5,"groupID":null,"transcriptSegments":[{"startedAt":1714550400.25,"id":"s"}]})");
  // The plain number 7 is a non-object note and must round-trip too.
  const json notes = json::array({note, 7});
  const json groups = json::array({{{"name", "Nhóm"}, {"id", "g"}}});
  ASSERT_TRUE(save_notes_to(app_, notes, groups).ok());
  // On disk, keys are sorted at every depth, and the temporary file is gone after a successful
  // save.
  EXPECT_EQ(slurp(app_ / kNotesFile),
            R"([{"createdAt":"2024-05-01T08:00:00.000Z","duration":1.5,"groupID":null,"id":"n1","title":"Họp","transcriptSegments":[{"id":"s","startedAt":1714550400.25}],"updatedAt":"2024-05-01T09:00:00.000Z"},7])");
  EXPECT_EQ(slurp(app_ / kGroupsFile), R"([{"id":"g","name":"Nhóm"}])");
  EXPECT_FALSE(fs::exists(app_ / "meeting-notes.json.tmp"));
  const StoredNotes got = load();
  EXPECT_EQ(got.notes, notes);
  EXPECT_EQ(got.groups, groups);
  // to_json emits "notes" before "groups", and the groups come back with their keys in the file's
  // sorted order.
  EXPECT_EQ(to_json(got).dump(), R"({"notes":)" + notes.dump() + R"(,"groups":[{"id":"g","name":"Nhóm"}]})");
}

// The notes are saved first. A folder at their temporary path fails that step, so both old files
// keep their contents and the groups' temporary file is never created.
TEST_F(NoteStore, TmpPathThatIsAFolderFailsBeforeTheGroupsAreWritten) {
  put(app_ / kNotesFile, R"(["old note"])");
  put(app_ / kGroupsFile, R"(["old group"])");
  fs::create_directories(app_ / "meeting-notes.json.tmp");
  auto r = save_notes_to(app_, json::array({"new note"}), json::array({"new group"}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(slurp(app_ / kNotesFile), R"(["old note"])");
  EXPECT_EQ(slurp(app_ / kGroupsFile), R"(["old group"])");
  EXPECT_FALSE(fs::exists(app_ / "note-groups.json.tmp"));
}

// A text that is not UTF-8 (never sent by the page, whose strings are well formed) fails the save
// wherever it is, even when the file was already being written: the old files stay as they were.
TEST_F(NoteStore, SaveOfATextThatIsNotUtf8LeavesTheOldFiles) {
  // Both a small array and a large one, which may be written in pieces, are tried, with the bad
  // text at the first, middle and last note.
  for (const std::size_t count : {std::size_t{3}, std::size_t{2000}}) {
    for (const std::size_t at : {std::size_t{0}, count / 2, count - 1}) {
      SCOPED_TRACE(testing::Message() << count << " notes, bad one at " << at);
      put(app_ / kNotesFile, R"(["old note"])");
      put(app_ / kGroupsFile, R"(["old group"])");
      json notes = json::array();
      for (std::size_t i = 0; i < count; ++i) notes.push_back({{"id", std::to_string(i)}, {"text", std::string(500, 'x')}});
      notes[at]["text"] = std::string("Họp \xe1\x80");
      auto r = save_notes_to(app_, notes, json::array({"new group"}));
      ASSERT_FALSE(r.ok());
      // The error text is fixed, and no temporary file from either list is left behind.
      EXPECT_EQ(r.error(), "a text is not valid UTF-8");
      EXPECT_EQ(slurp(app_ / kNotesFile), R"(["old note"])");
      EXPECT_EQ(slurp(app_ / kGroupsFile), R"(["old group"])");
      EXPECT_FALSE(fs::exists(app_ / "meeting-notes.json.tmp"));
      EXPECT_FALSE(fs::exists(app_ / "note-groups.json.tmp"));
    }
  }
}

// Saving into app_/sub creates the missing folder. The later save over a 10000-byte stale
// temporary file produces exactly "[1]", so the stale bytes are replaced, not appended to.
TEST_F(NoteStore, SaveCreatesTheFolderAndReusesAStaleTmpFile) {
  fs::create_directories(app_);
  put(app_ / "meeting-notes.json.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(save_notes_to(app_ / "sub", json::array(), json::array()).ok());
  EXPECT_EQ(slurp(app_ / "sub" / kNotesFile), "[]");
  ASSERT_TRUE(save_notes_to(app_, json::array({1}), json::array()).ok());
  EXPECT_EQ(slurp(app_ / kNotesFile), "[1]");
}

// A file at root_/data makes every path below it fail with "not a directory", error 20.
TEST_F(NoteStore, SaveIntoAPathThatIsAFileFails) {
  put(root_ / "data", "a file where the folder should be");
  auto r = save_notes_to(app_, json::array(), json::array());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("(os error 20)"), std::string::npos) << r.error();
}

// ---- the StoredNotes argument ---------------------------------------------------------------------

TEST(StoredNotesArgument, AcceptedAndRefusedForms) {
  // Accepted forms are an object with both keys (extra keys ignored) and a two-element array
  // [notes, groups]. Both normalize to an object with notes and groups.
  struct Case {
    const char* text;
    std::optional<const char*> error;  // nothing: accepted
  };
  const std::vector<Case> cases = {
      {R"({"notes":[1],"groups":[2]})", std::nullopt},
      {R"({"groups":[2],"notes":[1],"other":true})", std::nullopt},
      {R"([[1],[2]])", std::nullopt},
      {R"({"notes":[1]})", "missing field `groups`"},
      {R"({"groups":[1]})", "missing field `notes`"},
      {R"({"notes":{},"groups":[]})", "invalid type: map, expected a sequence for `notes`"},
      {R"({"notes":[],"groups":null})", "invalid type: null, expected a sequence for `groups`"},
      {R"([[1]])", "invalid length 1, expected struct StoredNotes with 2 elements"},
      {R"([[1],[2],[3]])", "invalid length 3, expected struct StoredNotes with 2 elements"},
      {R"([[1],"x"])", "invalid type: string, expected a sequence for `groups`"},
      {R"("x")", "invalid type: string, expected struct StoredNotes"},
      {R"({"notes":[1],"groups":[2],"notes":[3]})", "duplicate field `notes`"},
      {R"({"notes":[1],"groups":[2],"no\u0074es":[3]})", "duplicate field `notes`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_stored_notes_text(c.text);
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, json::parse(R"({"notes":[1],"groups":[2]})"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    }
  }
  // Repeated keys inside the lists' elements are the page's business, not a refusal.
  EXPECT_TRUE(check_stored_notes_text(R"({"notes":[{"a":1,"a":2}],"groups":[]})").ok());
}

TEST(StoredNotesArgument, MissingGroupsIsRefusedBeforeTheCommandRuns) {
  // The table holds exactly five commands. The router decodes the payload before any command runs,
  // so a missing groups field is refused there.
  const auto table = commands();
  ASSERT_EQ(table.size(), 5u);
  const auto save = std::find_if(table.begin(), table.end(), [](auto& c) { return c.name == "save_notes"; });
  ASSERT_NE(save, table.end());
  shell::Call call;
  call.command = "save_notes";
  call.payload = json::parse(R"({"payload":{"notes":[]}})");
  auto decoded = shell::Router::decode(*save, call);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error().find("missing field `groups`"), std::string::npos) << decoded.error();
  // The array form is accepted, and the command receives it already normalized to the object form.
  call.payload = json::parse(R"({"payload":[[],[{"id":"g"}]]})");
  decoded = shell::Router::decode(*save, call);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->raw("payload"), json::parse(R"({"notes":[],"groups":[{"id":"g"}]})"));
}

// ---- parsing large files in slices ------------------------------------------------------------------

std::string tricky_array(std::size_t at_least_bytes) {
  // Elements whose texts hold the characters the slicing scan must not be fooled by.
  std::string out = "[";
  // Elements are added until the text reaches the requested size. Every seventh separator carries
  // spaces and a newline, so splitting cannot rely on a bare comma.
  for (std::size_t i = 0; out.size() < at_least_bytes; ++i) {
    if (i) out += i % 7 ? "," : " ,\n ";
    // Each string holds commas, brackets, braces, escaped quotes and backslashes, and a nested "]"
    // inside a string. The last value ends in an escaped backslash, so a scan that treats a
    // backslash-quote as an escape would misread where the string ends.
    out += R"({"id":")" + std::to_string(i) +
           R"(","t":"a, [b] {c} \"q,\" \\\\\", d","n":[1,[2,{"x":"]"}]],"e":"\\"})";
  }
  return out + "]";
}

TEST(ParseArray, LargeArraysReadTheSameAsAWholeParse) {
  // 3u << 20 is 3,145,728 bytes, large enough for the parser to take its sliced path.
  const std::string text = tricky_array(3u << 20);
  auto got = parse_array(text);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, json::parse(text));
}

TEST(ParseArray, LargeDamagedArraysAreRefusedWherever) {
  const std::string good = tricky_array(3u << 20);
  // `mid` points just after the '}' of an element boundary past the middle, so any insertion there
  // lands between two elements.
  const std::size_t mid = good.find("},{", good.size() / 2) + 1;
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty element", good.substr(0, mid) + "," + good.substr(mid)},
      {"trailing comma", good.substr(0, good.size() - 1) + ",]"},
      {"leading comma", "[," + good.substr(1)},
      {"trailing characters", good + "x"},
      {"unbalanced", good.substr(0, mid) + "]" + good.substr(mid)},
      {"cut short", good.substr(0, good.size() - 10)},
      {"an object", "{\"a\":" + good + "}"},
      {"bad byte inside", good.substr(0, mid) + "\xff" + good.substr(mid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_array(c.text).ok());
  }
  // Whitespace around the array is accepted.
  EXPECT_TRUE(parse_array("  " + good + "\n").ok());
}

// Whatever the text, the array reads exactly as the JSON model's own parser reads it: the same
// values, typed the same way, written back the same, refused alike.
TEST(ParseArray, ReadsAsTheJsonModelDoes) {
  // The texts include integers at and past the 64-bit edges, exponents beyond the double range,
  // lone surrogates, a byte-order mark, text after a NUL byte, duplicate keys, invalid UTF-8,
  // 2000-deep nesting and non-array tops.
  const std::vector<std::string> texts = {
      "[0,-0,1,-1,18446744073709551615,9223372036854775808,-9223372036854775808]",
      "[100000000000000000000,-9223372036854775809,1e400,-1e400,1e-400,4.9e-324,-0.0,0.0,1E2,2.5e+3]",
      "[123456.789,0.1,1.7976931348623157e308,12345678901234567890123]",
      R"(["\u0000","\ud83d\ude00","\u00e9","a\/b","\b\f\n\r\t\"\\"])",
      R"(["\ud800"])",
      R"(["\udc00x"])",
      "\xef\xbb\xbf[1]",
      std::string("[1]\0", 4),
      std::string("[1]\0[2]", 7),
      R"([{"b":1,"a":2,"b":3},{"z":{"y":1,"y":[2]}}])",
      "[\"\xff\"]",
      "[\"\xc3\"]",
      std::string(2000, '[') + std::string(2000, ']'),
      "[1,]",
      "[01]",
      " \t\r\n[ 1 , 2 ] \n",
      "[] []",
      "{}",
      "\"text\"",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
    // With exceptions turned off, a text the reference parser refuses yields a discarded value
    // instead of throwing.
    const json reference = json::parse(text.begin(), text.end(), nullptr, false);
    // Only a successful parse whose top value is an array counts as accepted.
    const bool want_ok = !reference.is_discarded() && reference.is_array();
    auto got = parse_array(text);
    ASSERT_EQ(got.ok(), want_ok) << (got.ok() ? got->dump() : got.error());
    if (!want_ok) continue;
    EXPECT_EQ(*got, reference);
    // Comparing the dump texts as well checks number types, since equal values of different types
    // could still print differently.
    EXPECT_EQ(got->dump(), reference.dump());
    auto got_form = writing_form(*got);
    auto want_form = writing_form(reference);
    ASSERT_EQ(got_form.ok(), want_form.ok());
    if (got_form.ok()) {
      EXPECT_EQ(*got_form, *want_form);
    }
  }
}

// ---- the draft ----------------------------------------------------------------------------------------

TEST_F(NoteStore, DraftEdgeCases) {
  // Clearing with no folder succeeds, and a missing draft loads as null.
  EXPECT_TRUE(clear_draft_in(app_).ok());  // no folder, no file
  EXPECT_EQ(load_draft_from(app_), nullptr);

  struct Case {
    const char* on_disk;
    json want;
  };
  // Only an object is a draft. Arrays, strings, null, trailing text and cut-short JSON all load as
  // null.
  const std::vector<Case> cases = {
      {R"({"id":"d","title":"Nháp"})", json::parse(R"({"id":"d","title":"Nháp"})")},
      {"[1]", nullptr},
      {R"("x")", nullptr},
      {"null", nullptr},
      {R"({"id":"d"} x)", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on_disk);
    put(app_ / kDraftFile, c.on_disk);
    EXPECT_EQ(load_draft_from(app_), c.want);
  }

  // A non-object draft is still written, but loading turns it into null.
  ASSERT_TRUE(save_draft_to(app_, "x").ok());
  EXPECT_EQ(slurp(app_ / kDraftFile), R"("x")");
  EXPECT_EQ(load_draft_from(app_), nullptr);

  const json draft = json::parse(R"({"title":"Cuộc họp","saving":true,"id":"d"})");
  ASSERT_TRUE(save_draft_to(app_, draft).ok());
  // The draft is stored in writing form, with sorted keys, and loads back equal.
  EXPECT_EQ(slurp(app_ / kDraftFile), R"({"id":"d","saving":true,"title":"Cuộc họp"})");
  EXPECT_EQ(load_draft_from(app_), draft);

  ASSERT_TRUE(clear_draft_in(app_).ok());
  EXPECT_FALSE(fs::exists(app_ / kDraftFile));
  // Clearing an already absent draft succeeds again.
  EXPECT_TRUE(clear_draft_in(app_).ok());

  // A non-empty folder at the draft's path makes the removal fail with a system error instead of
  // counting as absent.
  fs::create_directories(app_ / kDraftFile / "inside");  // deleting fails for another reason
  auto r = clear_draft_in(app_);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("os error"), std::string::npos);
}

// ---- the commands ----------------------------------------------------------------------------------

TEST(NoteCommands, NotesAreReadAndWrittenOffTheMainThread) {
  const auto table = commands();
  for (const char* name : {"load_notes", "save_notes"}) {
    const auto it = std::find_if(table.begin(), table.end(), [&](auto& c) { return c.name == name; });
    ASSERT_NE(it, table.end()) << name;
    // Both commands run in Async mode, so their file work happens off the main thread.
    EXPECT_EQ(it->mode, shell::Mode::Async) << name;
  }
}

// Calls made one after another on the runtime land on disk in that order and are answered in that
// order, however long each one's file work takes: a large save asked first does not overwrite a
// small one asked second, and a load asked third reads the second.
TEST_F(NoteStore, SavesLandAndAnswerInTheOrderTheyWereAsked) {
  // XDG_DATA_HOME points at root_/data so that the commands' folder is app_, which the assertions
  // below read.
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  json big = json::array();
  // Roughly six megabytes of transcripts, so the first save takes much longer than the second.
  for (int i = 0; i < 3000; ++i) big.push_back({{"id", std::to_string(i)}, {"transcript", std::string(2000, 'x')}});
  const json small = json::array({{{"id", "last"}, {"title", "Họp cuối"}}});
  const json small_groups = json::array({{{"id", "g"}, {"name", "Nhóm"}}});

  std::mutex mutex;
  std::vector<std::string> answered;
  std::promise<ordered_json> loaded;
  auto record = [&](std::string what) {
    std::lock_guard lock(mutex);
    answered.push_back(std::move(what));
  };
  // A strand, as one page's calls are started one after another.
  auto strand = boost::asio::make_strand(runtime::io());
  auto save = [&](std::string name, json notes, json groups) {
    // The payload passes through check_stored_notes, as a call from the page would.
    json payload = *check_stored_notes(json::object({{"notes", std::move(notes)}, {"groups", std::move(groups)}}));
    // name and payload are copied into the coroutine, while record is captured by reference and
    // guarded by the mutex.
    auto task = [&record, name, payload = std::move(payload)]() mutable -> boost::asio::awaitable<void> {
      auto r = co_await save_notes_call(std::move(payload));
      record(name + (r.ok() ? "" : ": " + r.error()));
    };
    boost::asio::co_spawn(strand, std::move(task), boost::asio::detached);
  };
  // All three are spawned on the strand in this order: big save, small save, then load.
  save("big", big, json::array());
  save("small", small, small_groups);
  auto load = [&]() -> boost::asio::awaitable<void> {
    auto r = co_await load_notes_call();
    record("load");
    loaded.set_value(r.ok() ? *r : ordered_json(r.error()));
  };
  boost::asio::co_spawn(strand, std::move(load), boost::asio::detached);

  auto answer = loaded.get_future();
  // If nothing answers within a minute, the test fails instead of hanging.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(answered, (std::vector<std::string>{"big", "small", "load"}));
  }
  // The small save, asked second, is what remains on disk.
  EXPECT_EQ(slurp(app_ / kNotesFile), *writing_form(small));
  EXPECT_EQ(slurp(app_ / kGroupsFile), *writing_form(small_groups));
  const ordered_json got = answer.get();
  // The load reads the small save. updatedAt is null because the note had no createdAt, and the
  // answer keeps the key order in which the load produced it.
  EXPECT_EQ(got.dump(), R"({"notes":[{"id":"last","title":"Họp cuối","updatedAt":null}],"groups":[{"id":"g","name":"Nhóm"}]})");
}

// A load that fails reaches the page as the system's text, and the file is left alone.
TEST_F(NoteStore, LoadCommandAnswersTheReadError) {
  // A folder at the groups path fails the command with the system's text, and the folder is not
  // moved aside.
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  setenv("HOME", home_.c_str(), 1);
  fs::create_directories(app_ / kGroupsFile);
  std::promise<Result<ordered_json>> done;
  auto task = [&]() -> boost::asio::awaitable<void> { done.set_value(co_await load_notes_call()); };
  boost::asio::co_spawn(runtime::io(), std::move(task), boost::asio::detached);
  auto answer = done.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto r = answer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(app_ / kGroupsFile));
}

// ---- a crash mid-save -----------------------------------------------------------------------------

TEST_F(NoteStore, KilledWhileSavingLeavesTheOldOrTheNewFile) {
  // Two contents large enough that a kill often lands inside a write.
  auto notes_of = [](char fill) {
    // Two hundred notes of 1000 filler characters each, sized for the kill to land mid-write.
    json notes = json::array();
    for (int i = 0; i < 200; ++i)
      notes.push_back({{"id", std::to_string(i)}, {"transcript", std::string(1000, fill)}});
    return notes;
  };
  // a and b differ only in their fill character, so both write forms have the same length.
  const json a = notes_of('a'), b = notes_of('b');
  const std::string a_bytes = *writing_form(a), b_bytes = *writing_form(b);
  // The notes file holds a whole version before any kill.
  ASSERT_TRUE(save_notes_to(app_, a, json::array()).ok());

  // A fixed seed makes the sequence of spin counts the same on every run.
  std::mt19937 random(12345);
  int mid_write = 0;
  const int rounds = 300;
  for (int round = 0; round < rounds; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child saves b, a, b and so on forever. It signals once after its first save, and exits
    // with 3 or 4 on failure, which trips the WIFSIGNALED check.
    if (child == 0) {
      close(ready[0]);
      for (long i = 0;; ++i) {
        if (!save_notes_to(app_, i % 2 ? a : b, json::array()).ok()) _exit(3);
        if (i == 0 && write(ready[1], "r", 1) != 1) _exit(4);
      }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);  // at least one save done, so a loop is under way
    close(ready[0]);
    // A random moment within the next few saves; a spin, not a sleep, so nothing waits on a clock.
    const auto spins = std::uniform_int_distribution<long>(0, 2'000'000)(random);
    volatile long sink = 0;
    for (long s = 0; s < spins; ++s) sink = s;
    (void)sink;
    // SIGKILL ends the child wherever it is, with no chance to clean up.
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << status;

    // After every kill, the notes file is exactly one whole version and never a mix.
    const std::string on_disk = slurp(app_ / kNotesFile);
    ASSERT_TRUE(on_disk == a_bytes || on_disk == b_bytes) << "round " << round << ": " << on_disk.size() << " bytes";
    const fs::path tmp_path = app_ / "meeting-notes.json.tmp";
    const std::string tmp = slurp(tmp_path);
    // A temporary file that matches neither version shows that the kill landed inside a write.
    if (fs::exists(tmp_path) && tmp != a_bytes && tmp != b_bytes) ++mid_write;
    // Loading after each kill still finds all 200 notes.
    auto loaded = load_notes_from(app_, std::nullopt);
    ASSERT_TRUE(loaded.ok());
    ASSERT_EQ(loaded->notes.size(), 200u);
  }
  // The kills did land inside writes, or the test would prove little.
  EXPECT_GT(mid_write, 0);
  // The count of torn temporary files is printed for the log; only the EXPECT above affects the
  // result.
  std::cout << "[          ] " << mid_write << " of " << rounds << " kills left a torn temporary file\n";
}

}  // namespace
}  // namespace quorvane::note_store
