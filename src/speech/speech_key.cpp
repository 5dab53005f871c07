/*
 * Brokers speech-key grants for the speech worker. handle_credit_message recognises the request
 * and release messages by their type and spawns a logged task for each on the runtime's io
 * context. grant_task awaits the account grant, builds the answer line with answer_for, and writes
 * it only while the reader's generation is still current. When it is not current or the write
 * fails, the grant is released by its grant_id.
 */
#include "src/speech/speech_key.hpp"

#include <boost/asio/co_spawn.hpp>

#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "base/log.hpp"

namespace quorvane::speech_key {

namespace {

// A missing or non-string member gives an empty string, so a malformed request is still answered.
std::string text_member(const json& message, const char* name) {
  auto found = message.find(name);
  return found != message.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a successful object grant with a string grant_id can be released, and a failed grant has
// nothing to hold.
std::optional<std::string> grant_id_of(const Result<json>& grant) {
  if (!grant || !grant->is_object()) return std::nullopt;
  auto found = grant->find("grant_id");
  if (found == grant->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

account::Task<void> grant_task(std::string request_id, std::string source, std::shared_ptr<worker::Link> link,
                               std::shared_ptr<std::atomic<std::uint64_t>> current, std::uint64_t generation) {
  Result<json> grant = co_await account::soniox_grant(source);
  std::string line = worker::line_of(answer_for(request_id, grant));
  bool delivered = false;
  // A changed generation means a different worker reader is current, so the answer is not written
  // and the grant falls through to release.
  if (current->load() == generation) delivered = worker::write_line(*link, line).ok();
  if (delivered) co_return;
  // Nobody will use this key; its minutes go back now rather than when the grant runs out.
  if (auto id = grant_id_of(grant)) co_await account::soniox_release(*id);
}

account::Task<void> release_task(std::string grant_id) { co_await account::soniox_release(std::move(grant_id)); }

}  // namespace

// Missing members or a non-object grant give null: {"api_key":"k"} answers grant_id, seconds and
// balance_seconds as null.
json answer_for(const std::string& request_id, const Result<json>& grant) {
  json answer = json::object();
  if (grant) {
    for (const char* name : {"api_key", "grant_id", "seconds", "balance_seconds"}) {
      json value = nullptr;
      if (grant->is_object())
        if (auto found = grant->find(name); found != grant->end()) value = *found;
      answer[name] = value;
    }
  } else {
    answer["error"] = grant.error();
  }
  answer["type"] = "soniox_key";
  answer["request_id"] = request_id;
  return answer;
}

bool handle_credit_message(const json& message, const std::shared_ptr<worker::Link>& link,
                           const std::shared_ptr<std::atomic<std::uint64_t>>& current, std::uint64_t generation) {
  if (!message.is_object()) return false;
  auto type = message.find("type");
  if (type == message.end() || !type->is_string()) return false;
  // Returns true as soon as the task is spawned, before the grant's outcome is known.
  if (*type == "soniox_key_request") {
    boost::asio::co_spawn(runtime::io(),
                          grant_task(text_member(message, "request_id"), text_member(message, "source"), link, current,
                                     generation),
                          logged{"speech key grant"});
    return true;
  }
  if (*type == "soniox_key_release") {
    boost::asio::co_spawn(runtime::io(), release_task(text_member(message, "grant_id")), logged{"speech key release"});
    return true;
  }
  return false;
}

}  // namespace quorvane::speech_key
