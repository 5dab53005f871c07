#include "base/speech_address.hpp"

#include <arpa/inet.h>

#include <cstdlib>

namespace quorvane {

bool loopback_host(const std::string& host) {
  std::string bare = host;
  // Strips IPv6 brackets so that inet_pton can parse the literal, e.g. "[::1]" becomes "::1".
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Result<ServiceAddress> service_address(const std::string& url) {
  ServiceAddress address;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    address.tls = false;
    rest = url.substr(5);
  } else {
    return fail("speech service address must be wss://");
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  address.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // An '@' means user information in the authority, which is refused.
  if (authority.empty() || authority.find('@') != std::string::npos) return fail("speech service address has no host");
  auto colon = authority.rfind(':');
  // The last colon separates a port only when no ']' follows it. So "[::1]" keeps its colons in
  // the host, while "[::1]:8080" gives port 8080.
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    address.host = authority.substr(0, colon);
    address.port = authority.substr(colon + 1);
    address.port_named = true;
  } else {
    address.host = authority;
    address.port = address.tls ? "443" : "80";
  }
  if (address.host.empty() || address.port.empty()) return fail("speech service address has no host");
  if (!address.tls && !loopback_host(address.host))
    return fail("plain ws:// is only for a speech service on this machine");
  // Brackets are removed only after the loopback check, which accepts the host either way.
  if (address.host.front() == '[') address.host = address.host.substr(1, address.host.size() - 2);
  return address;
}

std::string service_url() {
  const char* value = std::getenv(kServiceUrlVariable);
  // An unset or empty variable gives the default.
  return value && *value ? value : kDefaultServiceUrl;
}

}  // namespace quorvane
