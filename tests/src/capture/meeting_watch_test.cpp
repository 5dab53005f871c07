/*
 * Checks the meeting watch and app_audio::apps_where. On each call the watch looks at the apps
 * playing sound and announces the first by name once it is seen on five looks in a row. It
 * withdraws the app at the first look without it. apps_where turns process entries into one sorted
 * entry per app id.
 */
#include "src/capture/meeting_watch.hpp"

#include <gtest/gtest.h>

#include "tests/support/no_web_files.hpp"

using namespace quorvane;
using app_audio::AudioApp;
using meeting_watch::Watch;

namespace {
const AudioApp kMeet{"org.example.Meet", "Meet"};
const AudioApp kCall{"org.example.Call", "call"};

// Looks once per entry; answers the look numbers at which something was announced.
std::vector<std::pair<int, std::optional<AudioApp>>> run(const std::vector<std::vector<AudioApp>>& looks) {
  Watch watch;
  std::vector<std::pair<int, std::optional<AudioApp>>> said;
  for (std::size_t i = 0; i < looks.size(); ++i)
    meeting_watch::look(watch, [&] { return looks[i]; }, [&](auto& now) { said.emplace_back(static_cast<int>(i) + 1, now); });
  return said;
}
}  // namespace

TEST(MeetingWatch, AnnouncedOnTheFifthLookAndWithdrawnAtTheFirstMiss) {
  EXPECT_TRUE(run({{kMeet}, {kMeet}, {kMeet}, {}}).empty());  // 9 s: never
  // Five looks in a row announce kMeet at look 5, the sixth adds nothing, and the empty seventh
  // withdraws it with an empty value.
  auto said = run({{kMeet}, {kMeet}, {kMeet}, {kMeet}, {kMeet}, {kMeet}, {}});
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0], std::make_pair(5, std::optional<AudioApp>(kMeet)));
  EXPECT_EQ(said[1], std::make_pair(7, std::optional<AudioApp>()));
  EXPECT_EQ(meeting_watch::meeting_app(), std::nullopt);
}

TEST(MeetingWatch, TheFirstByNameIsWatchedAndRecordersNeverCount) {
  // The list arrives sorted by name: "call" before "Meet".
  auto said = run({{kCall, kMeet}, {kCall, kMeet}, {kCall, kMeet}, {kMeet}, {kMeet}, {kMeet}, {kMeet}, {kMeet}});
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].first, 8);
  EXPECT_EQ(meeting_watch::meeting_app(), kMeet);
  AudioApp meter{"org.PulseAudio.pavucontrol", "Volume Control"};
  // Six looks at this volume meter app announce nothing.
  EXPECT_TRUE(run(std::vector<std::vector<AudioApp>>(6, {meter})).empty());
}

TEST(MeetingWatch, SwitchingOffWithdrawsAtTheNextLook) {
  Watch watch;
  std::vector<std::optional<AudioApp>> said;
  for (int i = 0; i < 5; ++i) meeting_watch::look(watch, [] { return std::vector{kMeet}; }, [&](auto& a) { said.push_back(a); });
  // Switching watching off makes the next look withdraw the announced app; it is switched back on
  // afterwards.
  meeting_watch::set_watching(false);
  meeting_watch::look(watch, [] { return std::vector{kMeet}; }, [&](auto& a) { said.push_back(a); });
  meeting_watch::set_watching(true);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_FALSE(said[1]);
}

TEST(AppAudio, OneEntryPerIdSortedByNameWithoutThisProgram) {
  std::vector<loopback::AudioProcess> ps = {
      {"org.example.Zed", "zed", 10, true, false},   {"org.example.Call", "Alpha", 11, true, false},
      {"org.example.Call", "Alpha", 12, true, false}, {"local.quorvane.desktop", "Quorvane", 13, true, false},
      {"org.example.Own", "Own", 99, true, false},     {"org.example.Rec", "rec", 14, false, true},
      {"", "nameless", 15, true, false},
  };
  // Keeps the entries with running output and drops pid 99 and the empty id. By the test's name
  // the local.quorvane id is this program's own and is dropped too. The two Alpha entries merge
  // into one, and the result is sorted by name.
  auto apps = app_audio::apps_where(ps, [](auto& p) { return p.running_output; }, 99);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0], (AudioApp{"org.example.Call", "Alpha"}));
  EXPECT_EQ(apps[1].id, "org.example.Zed");
  EXPECT_EQ(app_audio::to_json(apps[0]).dump(), R"({"id":"org.example.Call","name":"Alpha"})");
}
