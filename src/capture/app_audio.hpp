// The applications playing or recording sound now, named by their streams' application identity.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "audio_io/loopback.hpp"

namespace quorvane::app_audio {

struct AudioApp {
  std::string id;
  std::string name;
  bool operator==(const AudioApp&) const = default;
};

ordered_json to_json(const AudioApp& app);

// One entry per application id among the processes passing `test`, leaving out this program
// (its process and its own id); sorted by name in lower case, stable.
std::vector<AudioApp> apps_where(const std::vector<loopback::AudioProcess>& processes,
                                 const std::function<bool(const loopback::AudioProcess&)>& test, int own_pid);
std::vector<AudioApp> audio_apps();      // playing sound
std::vector<AudioApp> recording_apps();  // recording sound

}  // namespace quorvane::app_audio
