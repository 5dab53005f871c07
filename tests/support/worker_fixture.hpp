// Test ground for the speech worker: private HOME and XDG folders, a private project root whose
// packaged worker is either a scripted fake or the real worker program, and a recorder of the
// events the worker threads emit.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/speech/worker.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::testing_support {

struct Emitted {
  std::string event;
  json payload;
};

// Shared with the worker's detached threads, which may outlive a test.
class Recorder {
 public:
  void add(const std::string& event, const json& payload) {
    {
      std::lock_guard lock(m_);
      seen_.push_back({event, payload});
    }
    changed_.notify_all();
  }
  std::vector<Emitted> all() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  bool wait_for(const std::function<bool(const std::vector<Emitted>&)>& done,
                std::chrono::milliseconds limit = test::kDeadline) const {
    std::unique_lock lock(m_);
    return changed_.wait_for(lock, limit, [&] { return done(seen_); });
  }
  // The first worker message of a type, waiting for it.
  std::optional<json> message(const std::string& type, std::chrono::milliseconds limit = test::kDeadline) const {
    std::optional<json> found;
    wait_for(
        [&](const std::vector<Emitted>& seen) {
          for (const auto& e : seen)
            if (e.event == "worker-message" && e.payload.is_object() && e.payload.value("type", json()) == type) {
              found = e.payload;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  std::size_t count(const std::string& event, const json& payload) const { return count_in(all(), event, payload); }
  static std::size_t count_in(const std::vector<Emitted>& seen, const std::string& event, const json& payload) {
    std::size_t n = 0;
    for (const auto& e : seen) n += e.event == event && e.payload == payload;
    return n;
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  std::vector<Emitted> seen_;
};

inline worker::Host host_for(const std::shared_ptr<Recorder>& recorder) {
  return worker::Host{[recorder](const std::string& event, const json& payload) { recorder->add(event, payload); }};
}

// A private HOME, XDG folders and project root ("asr/server.py" present), set in the environment.
class Sandbox {
 public:
  Sandbox() {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            ("quorvane-worker-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(project() / "asr");
    std::ofstream(project() / "asr/server.py") << "# launcher\n";
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
      ::setenv(var, (root_ / "home").c_str(), 1);
    ::setenv("QUORVANE_PROJECT_ROOT", project().c_str(), 1);
    for (const char* var : {"QUORVANE_PYTHON", "SONIOX_API_KEY", "SONIOX_MANAGED", "GROQ_API_KEY"}) ::unsetenv(var);
  }
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path root() const { return root_; }
  std::filesystem::path project() const { return root_ / "project"; }
  std::filesystem::path data() const { return root_ / "home/local.quorvane.desktop"; }
  std::filesystem::path packaged() const { return project() / worker::kPackagedWorker; }

  // The packaged worker as an executable script (Python, by its first line).
  void install_script(const std::string& text) const {
    if (text.starts_with("#!/usr/bin/env python3"))
      if (auto missing = test::missing_program("python3", "python3")) ADD_FAILURE() << *missing;
    std::filesystem::create_directories(packaged().parent_path());
    std::ofstream(packaged()) << text;
    std::filesystem::permissions(packaged(), std::filesystem::perms::owner_all);
  }
  // The real worker program of this build as the packaged worker.
  void install_real_worker() const {
    std::filesystem::create_directories(packaged().parent_path());
    std::filesystem::create_symlink(std::filesystem::path(QUORVANE_SOURCE_ROOT) / worker::kPackagedWorker, packaged());
  }
  std::string log() const {
    std::ifstream in(data() / "logs/worker.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path root_;
};

}  // namespace quorvane::testing_support
