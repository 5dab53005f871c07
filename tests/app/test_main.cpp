// The test build of the application: the product plus a few commands of its own and fault
// injection at the fatal start-up points, so end-to-end tests can drive the real window.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "shell/runtime.hpp"
#include "src/app/lib.hpp"
#include "src/capture/native_state.hpp"
#include "src/filejobs/download_tool.hpp"
#include "src/filejobs/upload.hpp"
#include "src/live/session.hpp"
#include "tests/support/sound_source.hpp"

extern char** environ;

namespace {

using namespace quorvane;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool fault(const char* point) { return env("QUORVANE_TEST_FAULT") == point; }

void write_report(const std::string& window, const json& value) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream out(env("QUORVANE_TEST_REPORT"), std::ios::app);
  out << json{{"window", window}, {"value", value}}.dump() << "\n";
}

// Links leave the queue once, to whichever caller asks first (the page's own link handler or a
// test script): each non-empty answer is reported, so a test sees every link taken.
void report_taken_links(std::vector<shell::Command>& table) {
  for (auto& command : table) {
    if (command.name != "take_app_links" || !command.sync) continue;
    command.sync = [inner = command.sync](shell::Invocation& call) -> Result<ordered_json> {
      auto answer = inner(call);
      if (answer && answer->is_array() && !answer->empty())
        write_report(call.window_label, json{{"event", "links-taken"}, {"links", json::parse(answer->dump())}});
      return answer;
    };
  }
}

std::vector<shell::Command> test_commands() {
  std::vector<shell::Command> out;
  out.push_back(shell::sync_command("test_echo", {shell::any_json("value")},
                                    [](shell::Invocation& call) -> Result<json> { return call.args.raw("value"); }));
  out.push_back(shell::sync_command("test_fail", {shell::text("message")},
                                    [](shell::Invocation& call) -> Result<json> { return fail(call.args.text("message")); }));
  out.push_back(shell::async_command(
      "test_echo_async", {shell::any_json("value")},
      [](shell::Invocation call) -> boost::asio::awaitable<Result<json>> {
        auto job = [value = call.args.raw("value")] { return Result<json>(value); };
        co_return co_await runtime::blocking(std::move(job));
      }));
  out.push_back(shell::sync_command("test_emit", {shell::text("event"), shell::any_json("payload"), shell::optional(shell::text("target"))},
                                    [](shell::Invocation& call) -> Result<json> {
                                      if (auto target = call.args.opt_text("target"))
                                        call.app.emit_to(*target, call.args.text("event"), call.args.raw("payload"));
                                      else
                                        call.app.emit(call.args.text("event"), call.args.raw("payload"));
                                      return json(nullptr);
                                    }));
  out.push_back(shell::async_command(
      "test_progress", {shell::u64("count"), shell::channel()},
      [](shell::Invocation call) -> boost::asio::awaitable<Result<json>> {
        auto sender = call.args.channel();
        std::uint64_t count = call.args.u64("count");
        for (std::uint64_t i = 0; i < count; ++i)
          if (auto sent = sender.send(json{{"step", i}}); !sent) co_return fail(sent.error());
        co_return json(count);
      }));
  out.push_back(shell::sync_command("test_report", {shell::any_json("value")}, [](shell::Invocation& call) -> Result<json> {
    write_report(call.window_label, call.args.raw("value"));
    return json(nullptr);
  }));
  out.push_back(shell::sync_command("test_window_state", {}, [](shell::Invocation& call) -> Result<json> {
    auto* w = call.app.window("main");
    if (!w) return fail("no main window");
    return json{{"visible", w->is_visible()}, {"focused", w->is_focused()}};
  }));
  // A stand-in speech worker (a plain `sleep`) in the worker slot, so tests can see the shut-down end it.
  out.push_back(shell::sync_command("test_hold_worker", {}, [](shell::Invocation& call) -> Result<json> {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("600"), nullptr};
    if (int rc = posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ); rc != 0) return fail("spawn failed");
    auto slot = call.app.state<NativeState>().worker.lock();
    if (!slot) return fail(slot.error());
    (*slot)->emplace(ChildProcess{pid, std::nullopt, -1, -1, -1});
    return json(pid);
  }));
  // Connects the worker slot to a stand-in listening on loopback, as a started worker would be.
  out.push_back(shell::sync_command("test_attach_worker", {shell::u64("port")}, [](shell::Invocation& call) -> Result<json> {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(call.args.u64("port")));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      if (fd >= 0) ::close(fd);
      return fail("cannot reach the worker stand-in");
    }
    auto link = call.app.state<NativeState>().worker_link->lock();
    if (!link) return fail(link.error());
    (*link)->emplace(fd);
    return json(nullptr);
  }));
  // Live listening as the browser bridge calls it.
  out.push_back(shell::sync_command(
      "test_live_start",
      {shell::text("site"), shell::text("clipId"), shell::text_list("sound"), shell::f64("from"), shell::f64("seconds")},
      [](shell::Invocation& call) -> Result<json> {
        auto site = browser_bridge::site_named(call.args.text("site"));
        if (!site) return fail("unknown site");
        return live_hear::start(*site, call.args.text("clipId"), call.args.text_list("sound"), call.args.f64("from"),
                                call.args.f64("seconds"));
      }));
  out.push_back(shell::sync_command("test_live_poll", {shell::text("session"), shell::u64("words"), shell::u64("lines")},
                                    [](shell::Invocation& call) -> Result<json> {
                                      return live_hear::poll(call.args.text("session"), call.args.u64("words"),
                                                             call.args.u64("lines"));
                                    }));
  out.push_back(shell::sync_command("test_live_stop", {shell::text("session")}, [](shell::Invocation& call) -> Result<json> {
    live_hear::stop(call.args.text("session"));
    return json(true);
  }));
  return out;
}

// The sound of the videos live listening hears: a generated recording of this many seconds, as the
// browser bridge would cut it, until the bridge itself hands sound over.
void use_test_sound() {
  if (auto seconds = env("QUORVANE_TEST_LIVE_SOUND"); !seconds.empty())
    live_hear::set_sound_source(test_support::TestSound(std::stod(seconds)).source());
}

// Loopback stand-ins in place of the upload server and the download tool's release folder.
void use_test_services() {
  if (auto base = env("QUORVANE_TEST_UPLOAD_BASE"); !base.empty()) {
    auto config = file_job::upload_config();
    config.upload_base = base;
    file_job::set_upload_config(config);
  }
  if (auto release = env("QUORVANE_TEST_TOOL_RELEASE"); !release.empty()) {
    auto config = link_audio::tool_config();
    config.release = release;
    config.version = env("QUORVANE_TEST_TOOL_VERSION");
    config.sha256 = env("QUORVANE_TEST_TOOL_SHA256");
    config.allow_http = true;
    link_audio::set_tool_config(config);
  }
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);  // on the main thread, before any other, as the product does
  use_test_services();
  use_test_sound();
  StartupHooks hooks;
  // Started with "--automation" (tests/e2e/driven.py has WebKitWebDriver pass it), the main window
  // is the web view a WebDriver session drives.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") hooks.automation_window = "main";
  // Loopback pages that a test lets the main page frame, as the product frames its hosted pages.
  std::stringstream frames(env("QUORVANE_TEST_FRAME_SOURCES"));
  for (std::string source; frames >> source;) hooks.page_sources.frames.push_back(source);
  hooks.extra_commands = test_commands();
  hooks.adjust_commands = report_taken_links;
  if (fault("context")) hooks.context_fault = [] { return Result<void>(fail("injected context failure")); };
  if (fault("build")) hooks.build_fault = [] { return Result<void>(fail("injected plugin failure")); };
  if (fault("setup"))
    hooks.setup_fault = [](shell::App&) { return Result<void>(fail("injected island window failure")); };
  hooks.after_build = [](shell::App& app) {
    std::string path = env("QUORVANE_TEST_SCRIPT");
    if (path.empty()) return;
    std::ifstream in(path);
    std::stringstream script;
    script << in.rdbuf();
    app.add_page_script(script.str());
  };
  run_with(hooks);
}
