/*
 * Lists the applications with live audio streams from the loopback process list. Processes are
 * filtered by a test, one entry is kept per application id, and the list is sorted by name.
 * audio_apps selects output streams and recording_apps input streams, and to_json gives each
 * entry's id and name.
 */
#include "src/capture/app_audio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include "base/identity.hpp"

namespace quorvane::app_audio {

ordered_json to_json(const AudioApp& app) {
  ordered_json j;
  j["id"] = app.id;
  j["name"] = app.name;
  return j;
}

namespace {
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

std::vector<AudioApp> apps_where(const std::vector<loopback::AudioProcess>& processes,
                                 const std::function<bool(const loopback::AudioProcess&)>& test, int own_pid) {
  std::vector<AudioApp> out;
  for (const auto& p : processes) {
    // A pid of 0 never matches own_pid, so only a real pid equal to this process is dropped;
    // processes with no id are skipped.
    if (!test(p) || (p.pid != 0 && p.pid == own_pid) || p.bundle_id.empty() || p.bundle_id == kAppIdentifier)
      continue;
    // The first process seen for an id supplies the name; later ones are ignored.
    if (std::any_of(out.begin(), out.end(), [&](auto& a) { return a.id == p.bundle_id; })) continue;
    out.push_back(AudioApp{p.bundle_id, p.name});
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return lower(a.name) < lower(b.name); });
  return out;
}

std::vector<AudioApp> audio_apps() {
  return apps_where(loopback::audio_processes(), [](auto& p) { return p.running_output; }, static_cast<int>(::getpid()));
}

std::vector<AudioApp> recording_apps() {
  return apps_where(loopback::audio_processes(), [](auto& p) { return p.running_input; }, static_cast<int>(::getpid()));
}

}  // namespace quorvane::app_audio
