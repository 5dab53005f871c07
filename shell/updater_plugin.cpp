// The updater's shell operations; kept apart from the update steps so those build without a shell.
#include <cstdio>
#include <mutex>
#include <thread>

#include "shell/updater.hpp"
#include "shell/layout.hpp"
#include "base/log.hpp"

namespace quorvane::shell::updater {

namespace fs = std::filesystem;

Settings product_settings(const App& app) {
  Settings s = installed_at(layout::started_executable());
  const json& plugins = app.config().plugins;
  if (plugins.contains("updater")) {
    const json& u = plugins["updater"];
    if (u.contains("endpoints") && u["endpoints"].is_array() && !u["endpoints"].empty() && u["endpoints"][0].is_string())
      s.endpoint = u["endpoints"][0].get<std::string>();
    if (u.contains("pubkey") && u["pubkey"].is_string()) s.public_key = u["pubkey"].get<std::string>();
  }
  s.current_version = app.config().version;
  return s;
}

// ---- the plugin

struct UpdaterPlugin::State {
  std::mutex mutex;
  bool running = false;
  std::optional<Offer> offer;
  std::optional<std::string> archive;  // downloaded and verified
};

namespace {

json offer_json(const Offer& offer, const std::string& current) {
  return json{{"version", offer.version}, {"currentVersion", current}, {"date", offer.date}, {"body", offer.notes}};
}

using Step = std::function<Result<json>(const Settings&, UpdaterPlugin::State&)>;

Result<json> run_download(const Settings& settings, UpdaterPlugin::State& state) {
  std::optional<Offer> offer;
  {
    std::lock_guard lock(state.mutex);
    offer = state.offer;
  }
  if (!offer) return fail("no update is pending; check first");
  QV_TRY(archive, download(settings, *offer));
  std::lock_guard lock(state.mutex);
  state.archive = std::move(archive);
  return json(nullptr);
}

Result<json> run_install(const Settings& settings, UpdaterPlugin::State& state) {
  std::optional<std::string> archive;
  {
    std::lock_guard lock(state.mutex);
    archive = std::move(state.archive);
    state.archive.reset();
  }
  if (!archive) return fail("no update has been downloaded");
  QV_CHECK(install(settings, *archive));
  return json(nullptr);
}

}  // namespace

Result<void> UpdaterPlugin::initialize(App& app) {
  state_ = std::make_shared<State>();
  Settings settings = fixed_ ? *fixed_ : product_settings(app);
  auto serve = [settings, state = state_](Step step) -> ShellOperation {
    return [settings, state, step](App& app, Window&, const json&, std::function<void(Result<json>)>& reply) {
      {
        std::lock_guard lock(state->mutex);
        if (state->running) return reply(fail("an update operation is already running"));
        state->running = true;
      }
      // Network and disk work stay off the main thread; the answer goes back on it.
      std::thread([&app, settings, state, step, reply] {
        Result<json> result = step(settings, *state);
        {
          std::lock_guard lock(state->mutex);
          state->running = false;
        }
        if (!result) log_line("update: " + result.error());
        app.post_main([reply, result] { reply(result); });
      }).detach();
    };
  };
  app.add_operation("updater.check", serve([](const Settings& s, State& state) -> Result<json> {
    QV_TRY(offer, check(s));
    std::lock_guard lock(state.mutex);
    state.offer = offer;
    state.archive.reset();
    return offer ? offer_json(*offer, s.current_version) : json(nullptr);
  }));
  app.add_operation("updater.download", serve(run_download));
  app.add_operation("updater.install", serve(run_install));
  app.add_operation("updater.download_and_install", serve([](const Settings& s, State& state) -> Result<json> {
    QV_TRY(downloaded, run_download(s, state));
    (void)downloaded;
    return run_install(s, state);
  }));
  return {};
}

}  // namespace quorvane::shell::updater
