// Where the realtime speech service is and how the worker talks to it: its address (a setting),
// the start message of a stream, and the rule that a key only ever travels encrypted, except to a
// service on this machine.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::speech_worker {

inline constexpr const char* kServiceUrlVariable = "QUORVANE_SONIOX_URL";
inline constexpr const char* kDefaultServiceUrl = "wss://stt-rt.soniox.com/transcribe-websocket";
inline constexpr const char* kModelVariable = "QUORVANE_SONIOX_MODEL";
inline constexpr const char* kDefaultModel = "stt-rt-v5";
// Live translation always goes into Vietnamese; speech already in it gets none.
inline constexpr const char* kTranslationTarget = "vi";

struct ServiceAddress {
  bool tls = true;
  std::string host;
  std::string port;
  std::string target;  // path and query
};

bool loopback_host(const std::string& host);
// wss://host[:port]/path, or ws:// only for a loopback host.
Result<ServiceAddress> service_address(const std::string& url);
// The setting, or the default.
std::string service_url();

// Spoken-language hints for the page's language choice.
std::vector<std::string> language_hints(const std::string& language);

// The first message of a stream. The key is not in it: it travels in the upgrade's Authorization
// header, the only place the service accepts it from 2027 on.
json start_message(const std::string& language, bool translate);

}  // namespace quorvane::speech_worker
