// Driving the AI features against the backend stand-in: each test gets its own HOME, keychain item
// and backend, signed in, and runs coroutines on the real async runtime. Needs the keyring, as the
// session store's tests do (scripts/run-tests).
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <string>

#include "shell/runtime.hpp"
#include "tests/support/run_task.hpp"
#include "src/account/account.hpp"
#include "tests/standins/backend.hpp"

namespace quorvane::test {

inline constexpr const char* kAiPath = "/functions/v1/ai-complete";

class AiDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    std::random_device random;
    home_ = fs::temp_directory_path() /
            ("quorvane-ai-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(home_);
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      ::setenv(var, home_.c_str(), 1);
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    account::set_keychain_account(std::string("quorvane-ai-test-") + info->test_suite_name() + "-" + info->name() +
                                  "-" + std::to_string(::getpid()));
    backend_.use_in_environment();
    account::set_timing(account::Timing{});
    account::clear_session();
    auto issued = backend_.issue_session("an@example.vn", account::now_seconds() + 3600);
    ASSERT_TRUE(account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
  }

  void TearDown() override {
    account::clear_session();
    account::set_timing(account::Timing{});
    account::set_keychain_account(account::kKeychainAccount);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  // The bodies the AI function received, in arrival order.
  std::vector<json> ai_bodies() const {
    std::vector<json> out;
    for (const auto& x : backend_.exchanges(kAiPath)) out.push_back(x.json_body());
    return out;
  }

  // A plain answer whose content is `content`.
  static standins::Reply answer(const std::string& content) {
    return standins::Reply::json_body(200, json{{"content", content}});
  }

  standins::Backend backend_;
  std::filesystem::path home_;
};

}  // namespace quorvane::test
