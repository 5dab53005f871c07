// Where the realtime speech service is: its address, a setting shared by the speech worker and the
// live listening connection. A key only ever travels encrypted, except to a service on this machine.
#pragma once
#include <string>

#include "base/result.hpp"

namespace quorvane {

inline constexpr const char* kServiceUrlVariable = "QUORVANE_SONIOX_URL";
inline constexpr const char* kDefaultServiceUrl = "wss://stt-rt.soniox.com/transcribe-websocket";

struct ServiceAddress {
  bool tls = true;
  std::string host;    // without brackets for an IPv6 literal
  std::string port;    // 443 (wss) or 80 (ws) unless the address names one
  bool port_named = false;  // the address named its port
  std::string target;  // path and query
};

bool loopback_host(const std::string& host);
// wss://host[:port]/path, or ws:// only for a loopback host.
Result<ServiceAddress> service_address(const std::string& url);
// The setting, or the default.
std::string service_url();

}  // namespace quorvane
