#include "worker/service.hpp"

#include <arpa/inet.h>

#include <cstdlib>

namespace quorvane::speech_worker {

bool loopback_host(const std::string& host) {
  std::string bare = host;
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
  if (authority.empty() || authority.find('@') != std::string::npos) return fail("speech service address has no host");
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    address.host = authority.substr(0, colon);
    address.port = authority.substr(colon + 1);
  } else {
    address.host = authority;
    address.port = address.tls ? "443" : "80";
  }
  if (address.host.empty() || address.port.empty()) return fail("speech service address has no host");
  if (!address.tls && !loopback_host(address.host))
    return fail("plain ws:// is only for a speech service on this machine");
  if (address.host.front() == '[') address.host = address.host.substr(1, address.host.size() - 2);
  return address;
}

std::string service_url() {
  const char* value = std::getenv(kServiceUrlVariable);
  return value && *value ? value : kDefaultServiceUrl;
}

std::vector<std::string> language_hints(const std::string& language) {
  if (language == "vi" || language == "en" || language == "zh") return {language};
  return {"vi", "en", "zh"};
}

json start_message(const std::string& language, bool translate) {
  const char* model = std::getenv(kModelVariable);
  json message = {
      {"model", model && *model ? model : kDefaultModel},
      {"audio_format", "pcm_s16le"},
      {"sample_rate", 16000},
      {"num_channels", 1},
      {"language_hints", language_hints(language)},
      {"enable_language_identification", true},
      {"enable_endpoint_detection", true},
      {"enable_speaker_diarization", true},
  };
  if (translate) message["translation"] = json{{"type", "one_way"}, {"target_language", kTranslationTarget}};
  return message;
}

}  // namespace quorvane::speech_worker
