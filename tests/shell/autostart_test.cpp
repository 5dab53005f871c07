/*
 * Checks the login autostart entry. It verifies the desktop-entry text and how its Exec key quotes
 * an awkward program path. It then enables and disables the entry inside a temporary config folder
 * chosen through XDG_CONFIG_HOME, so the user's real autostart folder is never touched.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/no_web_files.hpp"

using quorvane::shell::Autostart;
namespace fs = std::filesystem;

TEST(Autostart, EntryQuotesTheExecKey) {
  EXPECT_EQ(Autostart::entry_text("Quorvane", "/opt/q/quorvane", {"--hidden"}),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quorvane\nExec=/opt/q/quorvane --hidden\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  // A path with a space, a percent sign, a dollar, a quote and a backslash must come out quoted.
  std::string text = Autostart::entry_text("Q", "/home/a b/100%/q$\"x\\", {"--hidden"});
  EXPECT_NE(text.find("Exec=\"/home/a b/100%%/q\\\\$\\\\\"x\\\\\\\\\" --hidden\n"), std::string::npos) << text;
}

TEST(Autostart, EnableDisableInTheUsersConfigFolder) {
  char pattern[] = "/tmp/qv-autostart-XXXXXX";
  // mkdtemp replaces the XXXXXX and creates the folder; pointing XDG_CONFIG_HOME there makes
  // entry_path resolve inside it.
  fs::path root = ::mkdtemp(pattern);
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  Autostart autostart({"--hidden"});
  EXPECT_EQ(*Autostart::entry_path(), root / "autostart" / "quorvane.desktop");
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(*autostart.is_enabled());
  EXPECT_TRUE(autostart.disable());  // switching off what is off is no error
  fs::remove_all(root);
}
