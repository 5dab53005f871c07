/*
 * Checks the command gate. The allowed table has 99 operations and no denials. Each listed
 * operation passes or fails depending on the window label and the page origin. The app's own
 * commands pass only for local pages.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

using namespace quorvane::config;

TEST(Permissions, NinetyNineOperationsForBothWindows) {
  // Pins the size of the allowed table, so adding or removing any operation makes this test fail
  // until the number is updated.
  EXPECT_EQ(permissions().allowed.size(), 99u);
  EXPECT_TRUE(permissions().denied.empty());
}

TEST(Permissions, GateTable) {
  struct Case {
    const char* operation;
    const char* label;
    Origin origin;
    bool allowed;
  };
  // Labels match exactly: "Main" and "other" are refused even for app.version. Only "main" and
  // "island" appear as passing labels, and a Remote origin refuses even an operation that "main"
  // may run locally.
  const Case cases[] = {
      {"app.version", "main", Origin::Local, true},
      {"app.version", "island", Origin::Local, true},
      {"event.emit_to", "island", Origin::Local, true},
      {"window.is_focused", "island", Origin::Local, true},
      {"window.request_user_attention", "main", Origin::Local, true},
      {"window.set_fullscreen", "main", Origin::Local, true},
      {"process.restart", "main", Origin::Local, true},
      {"updater.download_and_install", "main", Origin::Local, true},
      {"process.exit", "main", Origin::Local, false},
      {"app.exit", "main", Origin::Local, false},
      {"window.close", "main", Origin::Local, false},
      {"window.set_size", "island", Origin::Local, false},
      {"webview.print", "main", Origin::Local, false},
      {"dialog.open", "main", Origin::Local, false},
      {"global_shortcut.register", "island", Origin::Local, false},
      {"autostart.enable", "main", Origin::Local, false},
      {"deep_link.get_current", "main", Origin::Local, false},
      {"app.version", "Main", Origin::Local, false},
      {"app.version", "other", Origin::Local, false},
      {"app.version", "main", Origin::Remote, false},
  };
  for (const auto& c : cases) {
    auto r = check_operation(c.operation, c.label, c.origin);
    EXPECT_EQ(r.ok(), c.allowed) << c.operation << " in " << c.label;
    // Every refusal shares one text that embeds the operation, for example "Command process.exit
    // not allowed by ACL".
    if (!c.allowed) {
      EXPECT_EQ(r.error(), std::string("Command ") + c.operation + " not allowed by ACL");
    }
  }
}

// The same refusal text covers an own command asked for by a remote page.
TEST(Permissions, OwnCommandsPassOnlyForLocalPages) {
  EXPECT_TRUE(check_command("load_notes", Origin::Local).ok());
  auto remote = check_command("load_notes", Origin::Remote);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error(), "Command load_notes not allowed by ACL");
}
