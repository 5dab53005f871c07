// How the worker talks to the realtime speech service: its address (base/speech_address.hpp) and
// the start message of a stream.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/speech_address.hpp"

namespace quorvane::speech_worker {

inline constexpr const char* kModelVariable = "QUORVANE_SONIOX_MODEL";
inline constexpr const char* kDefaultModel = "stt-rt-v5";
// Live translation always goes into Vietnamese; speech already in it gets none.
inline constexpr const char* kTranslationTarget = "vi";

// The address setting lives in base/ (the live listening connection shares it).
using quorvane::kDefaultServiceUrl;
using quorvane::kServiceUrlVariable;
using quorvane::loopback_host;
using quorvane::service_address;
using quorvane::service_url;
using quorvane::ServiceAddress;

// Spoken-language hints for the page's language choice.
std::vector<std::string> language_hints(const std::string& language);

// The first message of a stream. The key is not in it: it travels in the upgrade's Authorization
// header, the only place the service accepts it from 2027 on.
json start_message(const std::string& language, bool translate);

}  // namespace quorvane::speech_worker
