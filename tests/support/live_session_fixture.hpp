// Whole live listening sessions against real stand-ins: a backend that signs the user in and grants
// speech keys (the TLS speech service learns each granted key, or is told to refuse it), the speech
// service with a certificate of this run's authority, and a generated recording as the video's sound.
// Every session a test starts through `start_session` or `track` ends before the stand-ins go away.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/speech_address.hpp"
#include "src/account/account.hpp"
#include "src/live/connect.hpp"
#include "src/live/session.hpp"
#include "tests/standins/backend.hpp"
#include "tests/standins/speech_service.hpp"
#include "tests/support/sound_source.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::test_support {

class LiveSessionFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kNow = 1'800'000'000;

  void SetUp() override {
    std::random_device random;
    home_ = std::filesystem::temp_directory_path() /
            ("quorvane-live-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(home_);
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::setenv(var, home_.c_str(), 1);
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    account::set_keychain_account(std::string("quorvane-live-test-") + info->test_suite_name() + "-" + info->name() +
                                  "-" + std::to_string(::getpid()));
    backend_.use_in_environment();
    backend_.set_now(kNow);
    account::set_clock([] { return kNow; });
    account::clear_session();
    auto issued = backend_.issue_session("an@example.vn", kNow + 3600);
    ASSERT_TRUE(account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
    backend_.on_record([this](const json& record) {
      if (!record.contains("granted")) return;
      std::lock_guard lock(mutex_);
      granted_.push_back(record["granted"]["api_key"]);
      if (refuse_keys_)
        speech_.refuse_key(record["granted"]["api_key"]);
      else
        speech_.accept_key(record["granted"]["api_key"]);
    });
    ::setenv(kServiceUrlVariable, speech_.wss_url().c_str(), 1);
    // The address cache holds the port of an earlier test's service; each test starts without it.
    live_hear::forget_addresses();
    live_hear::set_hear_settings(live_hear::HearSettings{});
    live_hear::set_sound_source(sound_.source());
  }

  void TearDown() override {
    // Evicted sessions too: one still running at exit would meet a torn-down process.
    for (auto& started : started_)
      EXPECT_TRUE(test::eventually([&] { return started->with([](live_hear::Heard& heard) { return heard.done; }); },
                                   std::chrono::milliseconds(60'000), std::chrono::milliseconds(20)))
          << "session " << started->id << " never ended";
    started_.clear();
    live_hear::set_sound_source({});
    live_hear::set_hear_settings(live_hear::HearSettings{});
    account::clear_session();
    account::set_clock({});
    account::set_keychain_account(account::kKeychainAccount);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // Keeps the session so that the test's end waits for it.
  void track(const std::string& id) {
    if (auto made = live_hear::session(id)) started_.push_back(std::move(made));
  }

  std::string start_session(browser_bridge::Site site, double from, double seconds) {
    auto started = live_hear::start(site, "7300000000000000001", {"https://v.example/clip.mp4"}, from, seconds);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (!started.ok()) return "";
    EXPECT_EQ((*started)["from"], from);
    EXPECT_EQ((*started)["to"], from + seconds);
    track((*started)["session"]);
    return (*started)["session"];
  }

  // Polls like the bridge (every 200 ms, words and lines counted) until done; the whole story.
  struct Polled {
    json words = json::array();
    json lines = json::array();
    json last;
  };
  Polled poll_until_done(const std::string& id) {
    Polled out;
    EXPECT_TRUE(test::eventually(
        [&] {
          auto answer = live_hear::poll(id, out.words.size(), out.lines.size());
          if (!answer.ok()) return false;
          for (auto& w : (*answer)["words"]) out.words.push_back(w);
          for (auto& l : (*answer)["lines"]) out.lines.push_back(l);
          out.last = *answer;
          return (*answer)["done"] == true;
        },
        std::chrono::milliseconds(60'000), std::chrono::milliseconds(200)))
        << "session " << id << " never ended";
    return out;
  }

  std::size_t released() const { return backend_.released_grants().size(); }
  std::vector<std::string> granted() {
    std::lock_guard lock(mutex_);
    return granted_;
  }

  std::vector<std::shared_ptr<live_hear::Session>> started_;
  standins::Backend backend_;
  standins::SpeechService speech_{TestCa::trusted().localhost()};
  TestSound sound_{60, TestSound::Format::wav};
  std::mutex mutex_;
  std::vector<std::string> granted_;
  std::atomic<bool> refuse_keys_{false};  // the service learns of no key granted from now on
  std::filesystem::path home_;
};

}  // namespace quorvane::test_support
