/*
 * Starts outside programs with posix_spawnp and never waits for them. SpawnSetup gives the child
 * an empty signal mask and default handling of the listed signals. Its close_others closes
 * descriptors 3 and up. spawn_watched builds a null-terminated argv, spawns, and leaves the
 * reaping to a GLib child watch.
 */
#include "platform/spawn.hpp"

#include <glib.h>
#include <signal.h>
#include <spawn.h>

#include "base/os_error.hpp"

extern char** environ;

namespace quorvane::platform {

SpawnSetup::SpawnSetup() {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // The process ignores SIGPIPE and GLib handles SIGTERM/SIGINT/SIGCHLD; the child gets the defaults.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGCHLD, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

// Our sockets, pipes and locks stay ours.
void SpawnSetup::close_others() { posix_spawn_file_actions_addclosefrom_np(&actions, 3); }

Result<pid_t> spawn_watched(const std::vector<std::string>& argv) {
  // An empty argv names no program, so it fails with EINVAL's text.
  if (argv.empty()) return fail(os_error_text(EINVAL));
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  SpawnSetup setup;
  setup.close_others();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, raw[0], &setup.actions, &setup.attr, raw.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  // The watch reaps only this pid when it exits, and the callback closes its handle.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
  return pid;
}

}  // namespace quorvane::platform
