// Note sync and share links, native side: the page holds every rule of sync and sharing; this
// module only carries its requests to the backend's stored procedures and share table with the
// public key and the signed-in user's access token, and words failures in the backend client's
// error codes. The procedures' own refusals ("quota", "too_large", "not_found") travel inside their
// answers, untouched.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::shell {
struct Command;
}

namespace quorvane::note_sync {

template <class T>
using Task = boost::asio::awaitable<T>;

// The share procedures the page may call by name; nothing else passes `share_call`.
inline constexpr std::string_view kShareFunctions[] = {"get_share", "copy_share", "create_share", "update_share",
                                                       "revoke_share"};

// POST "{base}/rest/v1/rpc/{name}" with `params` as the body: the answer's JSON (null when it
// cannot be read) on any 2xx, else "not_configured", the token's error, the client's creation
// error, "offline", "signed_out" (401) or "unavailable".
Task<Result<json>> rpc(std::string name, json params);
// The same with the body already written as JSON text.
Task<Result<json>> rpc_text(std::string name, std::string params);

// The account's user id inside an access token: the `sub` of its payload segment (base64url, JSON),
// fully lower-cased; nothing when any step fails.
std::optional<std::string> subject(std::string_view token);

// True for exactly 36 characters, each a hexadecimal digit or "-".
bool note_id_acceptable(std::string_view id);
bool share_function_allowed(std::string_view name);

// The commands' bodies.
Task<json> sync_user();
Task<json> sync_realtime();
Task<Result<json>> sync_pull(std::int64_t after, std::int64_t limit);
Task<Result<json>> sync_push(std::string note_id, std::int64_t base_rev, json body, std::optional<std::string> deleted);
Task<Result<json>> sync_usage();
Task<Result<json>> share_links(std::string note_id);
Task<Result<json>> share_call(std::string function, json args);

std::vector<shell::Command> commands();

}  // namespace quorvane::note_sync
