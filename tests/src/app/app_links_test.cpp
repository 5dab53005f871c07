#include "src/app/app_links.hpp"

#include <gtest/gtest.h>

#include "tests/support/no_web_files.hpp"

#include "shell/deep_link.hpp"

using namespace quorvane;

namespace {

std::vector<std::string> take() { return app_links::take_app_links().get<std::vector<std::string>>(); }

}  // namespace

TEST(AppLinks, KeepsOwnLinksInOrderOnceEach) {
  take();
  app_links::keep({"quorvane://n/a", "https://x.test/", "quorvane:n/b", "quorvane://n/a", "quorvane://n/c", "quorvane:/"});
  app_links::keep({"quorvane://n/c", "quorvane://n/d"});
  EXPECT_EQ(take(), (std::vector<std::string>{"quorvane://n/a", "quorvane://n/c", "quorvane://n/d"}));
  EXPECT_EQ(take(), std::vector<std::string>{});
  app_links::keep({"quorvane://n/a"});  // taken links may come again
  EXPECT_EQ(take(), std::vector<std::string>{"quorvane://n/a"});
}

TEST(AppLinks, PoisonedQueueStillServes) {
  take();
  app_links::waiting().mark_poisoned();
  app_links::keep({"quorvane://n/p"});
  EXPECT_EQ(take(), std::vector<std::string>{"quorvane://n/p"});
}

TEST(AppLinks, ArgumentsBecomeSerialisedLinksOfTheScheme) {
  std::vector<std::string> args = {"/usr/bin/quorvane", "--hidden", "QUORVANE://n/Tok", "https://x.test/",
                                   "quorvane:n/x", "quorvane://n/a b"};
  auto links = shell::DeepLink::links_in(args, {"quorvane"});
  EXPECT_EQ(links, (std::vector<std::string>{"quorvane://n/Tok", "quorvane:n/x", "quorvane://n/a%20b"}));
  // The program's own path is never a link, even when it looks like one.
  EXPECT_TRUE(shell::DeepLink::links_in({"quorvane://x"}, {"quorvane"}).empty());

  // What the queue makes of them: the capitalised scheme arrives lower-cased, the path form is refused.
  take();
  app_links::keep(links);
  EXPECT_EQ(take(), (std::vector<std::string>{"quorvane://n/Tok", "quorvane://n/a%20b"}));
}

TEST(AppLinks, LaunchLinksAndLaterBatches) {
  shell::DeepLink plugin;
  plugin.configure({"quorvane"}, {"/usr/bin/quorvane", "--hidden"});
  EXPECT_FALSE(plugin.current());
  plugin.configure({"quorvane"}, {"/usr/bin/quorvane", "quorvane://n/launch"});
  EXPECT_EQ(plugin.current(), std::vector<std::string>{"quorvane://n/launch"});

  // A second launch before anyone listens is kept for the listener; one without links is no batch.
  plugin.handle_arguments({"q", "quorvane://n/early"});
  plugin.handle_arguments({"q", "--hidden"});
  std::vector<std::vector<std::string>> seen;
  plugin.on_open_url([&](const std::vector<std::string>& urls) { seen.push_back(urls); });
  plugin.handle_arguments({"q", "quorvane://n/1", "quorvane:x"});
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"quorvane://n/early"}, {"quorvane://n/1", "quorvane:x"}}));
}
