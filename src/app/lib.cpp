#include "src/app/lib.hpp"

#include <pthread.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include "config/app_config.hpp"
#include "shell/autostart.hpp"
#include "shell/deep_link.hpp"
#include "shell/file_dialog.hpp"
#include "shell/process.hpp"
#include "shell/single_instance.hpp"
#include "shell/updater.hpp"
#include "src/app/command_table.hpp"
#include "src/capture/meeting_watch.hpp"
#include "src/capture/native_state.hpp"
#include "src/app/setup.hpp"
#include "src/app/shutdown.hpp"
#include "base/identity.hpp"
#include "config/permissions.hpp"
#include "src/app/app_folders.hpp"
#include "src/account/account.hpp"

namespace quorvane {

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

// The page hears of note changes over the backend's realtime websocket: its origin, "ws" for "http"
// and "wss" for "https", is the one connection the page makes beyond our own scheme. A setting that
// is not a plain origin adds nothing rather than a piece of policy.
std::optional<std::string> realtime_source() {
  auto settings = account::config();
  if (!settings) return std::nullopt;
  std::string_view url = settings->base_url;
  std::string scheme;
  if (url.starts_with("https://")) {
    scheme = "wss://";
    url.remove_prefix(8);
  } else if (url.starts_with("http://")) {
    scheme = "ws://";
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  url = url.substr(0, url.find_first_of("/?#"));
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == ':' || c == '[' || c == ']';
  };
  if (url.empty() || !std::all_of(url.begin(), url.end(), plain)) return std::nullopt;
  return scheme + std::string(url);
}

struct ContextJob {
  const StartupHooks* hooks;
  std::optional<shell::Context> context;
  bool failed = false;
};

void* create_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "qv-context");
  try {
    if (job->hooks->context_fault)
      if (auto ok = job->hooks->context_fault(); !ok) throw std::runtime_error(ok.error());
    shell::Context context{config::build_config(), config::permissions(), {}, {}, job->hooks->page_sources,
                           job->hooks->automation_window};
    if (auto source = realtime_source()) context.page_sources.connections.push_back(std::move(*source));
    if (auto d = app_data()) context.web_data_dir = (*d / "webview").string();
    if (auto c = app_cache()) context.web_cache_dir = (*c / "webview").string();
    job->context = std::move(context);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    job->failed = true;
  }
  return nullptr;
}

// The application context is built on a thread of its own with an 8 MiB stack.
shell::Context build_context(const StartupHooks& hooks) {
  ContextJob job{&hooks};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, create_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application context failed during its creation\n");
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

void run() { run_with(StartupHooks{}); }

void run_with(const StartupHooks& hooks) {
  // Writes to a closed socket or pipe (the worker's) must fail, never end the process.
  ::signal(SIGPIPE, SIG_IGN);

  shell::Builder builder;
  builder.plugin(std::make_unique<shell::SingleInstance>(
      kAppIdentifier, [](shell::App& app, std::vector<std::string> arguments, std::string) {
        // The links of a later launch reach the deep-link plugin the way the desktop hands them over.
        if (auto* links = app.plugin<shell::DeepLink>()) links->handle_arguments(arguments);
        meeting_watch::show_main(app);
      }));
  builder.plugin(std::make_unique<shell::DeepLink>());
  builder.setup(setup_hook(hooks.setup_fault));
  builder.plugin(std::make_unique<shell::updater::UpdaterPlugin>());
  auto process = std::make_unique<shell::process::ProcessPlugin>();
  // The recordings stop and the speech worker is killed before the process replaces itself.
  process->before_restart = [] { shutdown::shut_down(shell::App::current()); };
  builder.plugin(std::move(process));
  builder.plugin(std::make_unique<shell::FileDialogs>());
  builder.plugin(std::make_unique<shell::Autostart>(std::vector<std::string>{"--hidden"}));
  builder.manage(std::make_shared<NativeState>());

  auto table = command_table();
  for (auto& c : hooks.extra_commands) table.push_back(c);
  if (hooks.adjust_commands) hooks.adjust_commands(table);
  builder.invoke_handler(shell::Router(std::move(table)));
  builder.on_window_event(window_event_handler());

  shell::Context context = build_context(hooks);
  std::vector<std::string> args = command_line();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto app = builder.build(std::move(context), static_cast<int>(args.size()), argv.data());
  if (app && hooks.build_fault)
    if (auto ok = hooks.build_fault(); !ok) app = fail(ok.error());
  if (!app) fatal("Quorvane failed to launch: " + app.error());
  shutdown::on_termination_signals(**app);
  if (hooks.after_build) hooks.after_build(**app);
  shell::run(**app);
}

}  // namespace quorvane
