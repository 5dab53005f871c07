/*
 * Tests the desktop helpers: which links may be opened, how links and files reach xdg-open, which
 * settings panels are tried per desktop, and that spawned children are reaped. The Desktop fixture
 * puts recording shell scripts named like xdg-open and the settings tools first on PATH. It also
 * points the session bus at a socket that does not exist. Each script appends one line to a record
 * file: its own name, then each argument after a '|'. Children start asynchronously and main-loop
 * watches reap them, so tests read results through Desktop::lines, which keeps iterating the GLib
 * loop.
 */
#include "src/app/desktop.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/no_web_files.hpp"
#include "tests/support/wait.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/spawn.hpp"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// A folder with recording stand-ins for xdg-open and the settings programs first on PATH.
struct Desktop {
  // Folder made by mkdtemp holding bin/ and the record; the destructor removes it whole.
  fs::path root;
  // Shared by every script; each call adds one line.
  fs::path record;
  Desktop() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/qv-desktop-XXXXXX";
    root = ::mkdtemp(pattern);
    record = root / "record";
    fs::create_directory(root / "bin");
    for (const char* tool : {"xdg-open", "pavucontrol", "gnome-control-center"}) {
      fs::path p = root / "bin" / tool;
      // printf '%s' writes each argument verbatim, and the final echo ends the line; for example,
      // "xdg-open a b" records "xdg-open|a|b".
      std::ofstream(p) << "#!/bin/sh\nprintf '%s' \"$(basename \"$0\")\" >> '" << record.string()
                       << "'\nfor a in \"$@\"; do printf '|%s' \"$a\" >> '" << record.string()
                       << "'; done\necho >> '" << record.string() << "'\n";
      // The scripts need the execute bit, or the PATH lookup cannot run them.
      fs::permissions(p, fs::perms::owner_all);
    }
    ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    // No session bus: the file manager is not to be had.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root / "no-bus").string()).c_str(), 1);
  }
  ~Desktop() { fs::remove_all(root); }

  // Runs the main loop until the stand-in has written `lines` whole lines (the watches reap the
  // children); a line the stand-in is still writing does not count yet.
  std::vector<std::string> lines(std::size_t count) {
    std::vector<std::string> out;
    test::eventually([&] {
      // One non-blocking iteration per poll gives child watches the chance to fire.
      g_main_context_iteration(nullptr, FALSE);
      out.clear();
      std::ifstream in(record);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // Only text ending in a newline becomes a line; "a\nb" yields {"a"}, leaving the
      // half-written "b" uncounted.
      for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
      return out.size() >= count;
    });
    return out;
  }
};

}  // namespace

// Accepted: http and https followed by "//", and mailto, in any letter case. Rejected: other
// schemes, empty text, a missing "//", spaces, controls including C1, Unicode spaces and
// separators, DEL, '"', a NUL byte and invalid UTF-8.
TEST(Desktop, LinkValidation) {
  struct Case {
    std::string link;
    bool accepted;
  } cases[] = {
      {"https://example.com/x", true},
      {"HTTPS://Example.com/X", true},
      {"hTTp://a", true},
      {"http://", true},
      {"mailto:", true},
      {"MAILTO:a@b.c", true},
      {"https://example.com/a%20b", true},
      {"https://example.com/'<>\\", true},
      {"https://example.com/tiếng-việt", true},
      {"", false},
      {"example.com", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com", false},
      {"javascript:alert(1)", false},
      {"https:/x", false},
      {"https://example.com/a b", false},
      {"https://example.com/\ta", false},
      {"https://example.com/\n", false},
      {"https://example.com/\u00a0", false},
      {"https://example.com/\u3000", false},
      {"https://example.com/\u2028", false},
      {"https://example.com/\u0085", false},
      {"https://example.com/\u009f", false},
      {"https://example.com/\x7f", false},
      {"https://example.com/\"", false},
      {std::string("https://example.com/\0", 21), false},
      {"https://example.com/\xff", false},
  };
  for (auto& c : cases) EXPECT_EQ(desktop::link_acceptable(c.link), c.accepted) << c.link;
}

TEST(Desktop, LinkLengthCountsBytes) {
  std::string head = "https://example.com/";
  // The head is 20 bytes, so 2028 'a's make exactly 2048 bytes, the largest length accepted.
  std::string exact = head + std::string(2048 - head.size(), 'a');
  EXPECT_TRUE(desktop::link_acceptable(exact));
  EXPECT_FALSE(desktop::link_acceptable(exact + "a"));
  // Fewer than 2048 characters, more than 2048 bytes.
  std::string accented = head;
  while (accented.size() <= 2048) accented += "ệ";
  EXPECT_LT(g_utf8_strlen(accented.c_str(), -1), 2048);
  EXPECT_FALSE(desktop::link_acceptable(accented));
}

TEST(Desktop, OpenLinkHandsTheLinkUnchangedToXdgOpen) {
  Desktop d;
  // "$(id)" and "&" arrive literally and the capitals are unchanged, so the link reaches xdg-open
  // as a single unexpanded argument.
  ASSERT_TRUE(desktop::open_link("HTTPS://Example.com/A?x=1&y=$(id)"));
  // A refused link starts nothing, which is why one recorded line is expected.
  auto refused = desktop::open_link("https://example.com/a b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Link không hợp lệ");
  EXPECT_EQ(d.lines(1), std::vector<std::string>{"xdg-open|HTTPS://Example.com/A?x=1&y=$(id)"});
}

TEST(Desktop, OpenLinkWithoutXdgOpenGivesTheSystemError) {
  Desktop d;
  ::setenv("PATH", (d.root / "empty").string().c_str(), 1);
  auto r = desktop::open_link("https://example.com/");
  ASSERT_FALSE(r);
  // A missing program gives the OS message followed by its errno in "(os error N)" form.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(Desktop, RevealFileNeedsARegularFileAndFallsBackToTheFolder) {
  Desktop d;
  std::ofstream(d.root / "doc.txt") << "x";
  fs::create_symlink(d.root / "doc.txt", d.root / "link.txt");
  fs::create_symlink(d.root / "gone.txt", d.root / "dangling.txt");
  // A folder, a missing file, a dangling link and an empty path all get the same error.
  for (auto path : {d.root.string(), (d.root / "gone.txt").string(), (d.root / "dangling.txt").string(), std::string()}) {
    auto r = desktop::reveal_file(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), "Không tìm thấy file");
  }
  ASSERT_TRUE(desktop::reveal_file((d.root / "link.txt").string()));
  // A symlink to a regular file passes, and xdg-open gets the containing folder. With no session
  // bus, opening the folder is the only way to show the file.
  EXPECT_EQ(d.lines(1), std::vector<std::string>{"xdg-open|" + d.root.string()});
}

TEST(Desktop, SettingsPanelsByDesktop) {
  using Panels = std::vector<std::vector<std::string>>;
  // The desktop value matches as one entry of a colon-separated list ("ubuntu:GNOME" counts as
  // GNOME). Each row ends with pavucontrol, on tab 3 for "screen" and tab 4 otherwise.
  EXPECT_EQ(desktop::settings_panels("microphone", "GNOME"),
            (Panels{{"gnome-control-center", "microphone"}, {"pavucontrol", "--tab=4"}}));
  EXPECT_EQ(desktop::settings_panels("screen", "ubuntu:GNOME"),
            (Panels{{"gnome-control-center", "sound"}, {"pavucontrol", "--tab=3"}}));
  // Only the exact word "screen" means system audio.
  EXPECT_EQ(desktop::settings_panels("Screen", ""), (Panels{{"pavucontrol", "--tab=4"}}));
  // The trailing space means this is not "screen", so KDE's panel and the microphone tab are used.
  EXPECT_EQ(desktop::settings_panels("screen ", "KDE"),
            (Panels{{"systemsettings", "kcm_pulseaudio"}, {"pavucontrol", "--tab=4"}}));
  EXPECT_EQ(desktop::settings_panels("", "XFCE"), (Panels{{"pavucontrol", "--tab=4"}}));
}

TEST(Desktop, OpenPermissionStartsTheFirstInstalledPanelAndNeverFails) {
  Desktop d;
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);  // systemsettings is not installed here
  // systemsettings is not on PATH, so the next installed candidate, pavucontrol, is started.
  desktop::open_permission("screen");
  EXPECT_EQ(d.lines(1), std::vector<std::string>{"pavucontrol|--tab=3"});
  ::setenv("PATH", (d.root / "empty").string().c_str(), 1);
  // With PATH empty no candidate exists; the call returns without error and records nothing.
  desktop::open_permission("microphone");  // nothing to open: nothing happens
}

TEST(Desktop, ChildrenAreReapedOneByOne) {
  Desktop d;
  // kill(pid, 0) keeps succeeding on an unreaped zombie, so its failure proves the watch collected
  // the child.
  auto pid = platform::spawn_watched({"true"});
  ASSERT_TRUE(pid);
  bool gone = test::eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return ::kill(*pid, 0) != 0;
  }, test::kDeadline, std::chrono::milliseconds(5));
  EXPECT_TRUE(gone) << "the watch did not reap the child";
}
