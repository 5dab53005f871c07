/*
 * Runs one upload POST as a libcurl easy handle inside its own multi handle, polled in a loop on
 * the calling thread. The read callback pulls the body from the BodyReader, the header callback
 * waits for the final head and stops the transfer at a 2xx, and the body callback keeps up to
 * kErrorBodyBytes of an error answer. Each turn checks the CancelFlag, and MultiAttachment lends
 * the flag the multi handle so end() can wake a poll mid-wait. Every exit leaves the loop with the
 * result set, and the handles and header list are then freed in one place.
 */
#include "src/filejobs/upload_attempt.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "src/filejobs/upload.hpp"

namespace quorvane::file_job {

BodyReader memory_body(std::shared_ptr<const std::string> bytes) {
  // The offset lives in the mutable lambda, so reading advances through the bytes. Once offset
  // reaches the size, n is 0 and the body ends.
  return [bytes = std::move(bytes), offset = std::size_t{0}](char* into, std::size_t room) mutable {
    std::size_t n = std::min(room, bytes->size() - offset);
    std::memcpy(into, bytes->data() + offset, n);
    offset += n;
    return Result<std::size_t>(n);
  };
}

// Takes the same lock that MultiAttachment uses, so the wakeup only reaches a multi handle that is
// still attached. Without one, the loop sees the flag at its next turn, at most one poll wait
// later.
void CancelFlag::end() {
  std::lock_guard lock(m_);
  ended_ = true;
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool CancelFlag::ended() {
  std::lock_guard lock(m_);
  return ended_;
}

// Lets a cancel wake the attempt's poll for as long as the attempt runs.
struct MultiAttachment {
  MultiAttachment(CancelFlag* flag, CURLM* multi) : flag_(flag) { set(multi); }
  // Detaching here, before run_attempt's curl_multi_cleanup, keeps end() from waking a freed
  // handle.
  ~MultiAttachment() { set(nullptr); }
  MultiAttachment(const MultiAttachment&) = delete;
  MultiAttachment& operator=(const MultiAttachment&) = delete;

 private:
  void set(CURLM* multi) {
    // An attempt without a cancel flag attaches nothing.
    if (!flag_) return;
    std::lock_guard lock(flag_->m_);
    flag_->multi_ = multi;
  }
  CancelFlag* flag_;
};

namespace {

// State the three callbacks share through their user pointer. `head` marks the first final
// (non-1xx) head, and `status` keeps that head's code.
struct Transfer {
  CURL* easy = nullptr;
  const BodyReader* reader = nullptr;
  std::optional<std::string> read_error;
  bool head = false;
  long status = 0;
  bool accepted = false;  // a 2xx head
  std::string body;
  bool body_too_long = false;
};

size_t on_read(char* into, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto n = (*t->reader)(into, size * count);
  if (!n) {
    t->read_error = n.error();
    // Keeping the reader's text lets run_attempt report it instead of libcurl's generic abort
    // message.
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A blank line ends a head, so the response code read here belongs to that complete head.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !t->head) {  // an interim 1xx head is not the answer
      t->head = true;
      t->status = code;
      // For example, a 404 head sets head and status and lets the body through to on_body. A 201
      // head returns 0, which libcurl treats as a write error, and the loop sees accepted right
      // after perform.
      if (code <= 299) {
        t->accepted = true;
        return 0;  // ends the transfer here
      }
    }
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The check comes before the append, so body never grows past 64 KiB.
  if (t->body.size() + n > kErrorBodyBytes) {
    t->body_too_long = true;
    return 0;  // ends the transfer; the body counts as not JSON
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

Attempt run_attempt(const AttemptInput& in, const BodyReader& body) {
  Attempt result;
  Transfer t;
  t.reader = &body;
  char errors[CURL_ERROR_SIZE] = {};
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  // If either handle fails to be created, the other is freed and NotBuilt is returned before any
  // option is set.
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    result.kind = Attempt::Kind::NotBuilt;
    result.error = "libcurl: cannot create a request";
    return result;
  }
  t.easy = easy;
  curl_slist* headers = nullptr;
  for (const auto& h : in.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, in.url.c_str());
  // NOSIGNAL keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // The body size is announced up front from in.length, not learned from the reader.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(in.length));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
  curl_easy_setopt(easy, CURLOPT_READDATA, &t);
  curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(in.limits.connect.count()));
  if (in.limits.total.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(in.limits.total.count()));
  } else {
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  }
  curl_multi_add_handle(multi, easy);

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> body_deadline;
  {
    MultiAttachment attached(in.cancel.get(), multi);
    for (;;) {
      // Checked before each perform, so a cancel set before the first turn ends the attempt before
      // the transfer is started.
      if (in.cancel && in.cancel->ended()) {
        result.kind = Attempt::Kind::Cancelled;
        break;
      }
      int running_handles = 0;
      curl_multi_perform(multi, &running_handles);
      // A 2xx head ends the attempt at once as an Answer with no body.
      if (t.accepted) {
        result.kind = Attempt::Kind::Answer;
        result.status = t.status;
        break;
      }
      bool done = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        done = true;
        CURLcode code = msg->data.result;
        // A finished transfer with a head counts as an Answer whatever its code. The body is
        // parsed only when it arrived whole, and a failed non-throwing parse leaves body null.
        if (t.head) {
          result.kind = Attempt::Kind::Answer;
          result.status = t.status;
          if (code == CURLE_OK && !t.body_too_long) {
            json parsed = json::parse(t.body, nullptr, false);
            if (!parsed.is_discarded()) result.body = std::move(parsed);
          }
        } else {
          result.kind = Attempt::Kind::NoAnswer;
          // The error text prefers the reader's own, then libcurl's detailed buffer, then the
          // generic text for the code.
          result.error = t.read_error ? *t.read_error : errors[0] ? std::string(errors) : curl_easy_strerror(code);
        }
      }
      if (done) break;
      auto wait = std::chrono::milliseconds(1000);
      // Example with error_body of 20 s and the head seen at t0: the deadline is t0+20 s. At
      // t0+19.5 s the wait shrinks to 501 ms, and the first turn past the deadline returns an
      // Answer without a body.
      if (t.head && in.limits.error_body) {
        // An error answer's body gets a bounded time; after that it counts as not JSON.
        auto now = Clock::now();
        if (!body_deadline) body_deadline = now + *in.limits.error_body;
        if (now >= *body_deadline) {
          result.kind = Attempt::Kind::Answer;
          result.status = t.status;
          break;
        }
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*body_deadline - now) +
                                  std::chrono::milliseconds(1));
      }
      // Returns on socket activity, when the wait runs out, or on the curl_multi_wakeup from
      // CancelFlag::end.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // The easy handle leaves the multi before either is freed. The header list goes last, since the
  // easy handle points at it.
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return result;
}

}  // namespace quorvane::file_job
