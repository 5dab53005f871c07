#include "src/app/shutdown.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <sys/wait.h>

#include "audio_io/loopback.hpp"
#include "shell/app.hpp"
#include "src/capture/native_state.hpp"

namespace quorvane::shutdown {

namespace {

template <class T, class F>
void with_slot(Guarded<T>& slot, F work) {
  if (auto held = slot.lock()) work(**held);
}

void end_worker(std::optional<ChildProcess>& slot) {
  std::optional<ChildProcess> child = std::exchange(slot, std::nullopt);
  if (!child) return;
  // A reaped child's id may belong to another process by now.
  if (!child->exit_status && child->pid > 0) {
    ::kill(child->pid, SIGKILL);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  child->close_pipes();
}

gboolean terminate(gpointer data) {
  auto& app = *static_cast<shell::App*>(data);
  if (shell::Window* main = app.window("main")) main->destroy();  // its destroyed event runs the shut-down
  else shut_down(app);
  app.post_main([&app] { app.exit(0); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

void stop_native(NativeState& state) {
  with_slot(state.system_audio, [](auto& recording) { recording.reset(); });
  with_slot(state.microphone, [](auto& recording) { recording.reset(); });
  with_slot(state.frames, [](auto& sender) { sender.reset(); });
  with_slot(*state.worker_link, [](auto& connection) { connection.reset(); });
  with_slot(state.worker, end_worker);
}

void shut_down(shell::App& app) {
  app.post_main([&app] {
    if (shell::Window* island = app.window("island")) island->destroy();
  });
  stop_native(app.state<NativeState>());
  // With the recordings gone no loopback needs the watcher; it is joined before the statics it
  // waits on are destroyed.
  loopback::stop_watcher();
}

void on_termination_signals(shell::App& app) {
  g_unix_signal_add(SIGTERM, terminate, &app);
  g_unix_signal_add(SIGINT, terminate, &app);
}

}  // namespace quorvane::shutdown
