// One upload attempt of a file job's audio: a libcurl POST on the calling (blocking-pool) thread,
// fed by a body reader, that ends at the first 2xx head (the backend has the audio then; its body is
// not waited for). Shared by the streamed file upload and the in-memory clip upload.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace quorvane::file_job {

// Fills up to `room` bytes of the request body into `into`: the count written, 0 at the end, or
// the error text that ends the attempt.
using BodyReader = std::function<Result<std::size_t>(char* into, std::size_t room)>;

// The body from bytes in memory.
BodyReader memory_body(std::shared_ptr<const std::string> bytes);

// Ends a running attempt from another thread: the attempt notices at once, even mid-poll.
class CancelFlag {
 public:
  void end();
  bool ended();

 private:
  friend struct MultiAttachment;
  std::mutex m_;
  bool ended_ = false;
  void* multi_ = nullptr;  // the polling attempt's libcurl multi handle, while there is one
};

struct AttemptLimits {
  std::chrono::milliseconds connect{0};
  // The whole transfer; zero for none: a connected upload then runs until the server answers or
  // the link breaks (TCP keep-alive tells a dead link).
  std::chrono::milliseconds total{0};
  // How long an error answer's body may take after its head; without one, only `total` bounds it.
  std::optional<std::chrono::milliseconds> error_body;
};

struct AttemptInput {
  std::string url;
  std::vector<std::string> headers;
  std::uint64_t length = 0;  // the announced body length
  AttemptLimits limits;
  std::shared_ptr<CancelFlag> cancel;  // may be empty
};

struct Attempt {
  enum class Kind {
    Answer,     // a head came: `status`, and `body` for an error answer
    NoAnswer,   // no head: `error`
    Cancelled,  // the cancel flag was set
    NotBuilt,   // libcurl could not make the request at all: `error`
  };
  Kind kind = Kind::NoAnswer;
  long status = 0;
  json body;  // null unless a whole, small JSON body came
  std::string error;
};

Attempt run_attempt(const AttemptInput& in, const BodyReader& body);

}  // namespace quorvane::file_job
