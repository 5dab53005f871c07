// The speech-key broker: answers the worker's "soniox_key_request" with a speech-minute grant of the
// signed-in account and passes its "soniox_key_release" on to the backend. A grant that cannot be
// handed to the worker that asked is released at once, so no minutes stay held.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/json.hpp"
#include "src/speech/worker_protocol.hpp"

namespace quorvane::speech_key {

// The answer line's value for a grant request's outcome: the four grant members (null when
// missing) or `error`, plus `type` and `request_id`.
json answer_for(const std::string& request_id, const Result<json>& grant);

// True when the message is one of the broker's two (the caller then drops it). Never blocks: each
// request or release becomes a task of the async runtime. `generation` is the launch generation of
// the reader that received the message; the answer is delivered only while it is still current.
bool handle_credit_message(const json& message, const std::shared_ptr<worker::Link>& link,
                           const std::shared_ptr<std::atomic<std::uint64_t>>& current, std::uint64_t generation);

}  // namespace quorvane::speech_key
