// The backend stand-in's file jobs: the "file-job" function's actions and the upload route, on the
// backend's port and on a second port that plays the upload server. Upload bodies are read as they
// arrive and hashed with SHA-256, and kept only when a test asks, so a test can send hundreds of
// megabytes.
#include <sodium.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "tests/standins/backend_state.hpp"

namespace quorvane::standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
using namespace std::chrono_literals;

// Job and upload records for the file-job actions and both upload routes. After `start_file_jobs`
// creates it, the shown code reads and writes it with the State's `m` held.
struct FileJobsState {
  // Started by `start_file_jobs`; it answers only the upload route and reports its uploads under
  // the server name "relay".
  LoopbackServer relay;  // the upload server
  // Keyed by job id; `order` keeps ids in the order they first appeared, so `file_jobs` lists jobs
  // in that order.
  std::map<std::string, Backend::FileJob> jobs;
  std::vector<std::string> order;
  // Reported by the status action only when set; cancel sets it to "cancelled".
  std::map<std::string, std::optional<std::string>> errors;
  // Replies handed out in order by the status action; the last one repeats once the others are
  // used up.
  std::map<std::string, std::deque<Reply>> status_scripts;
  // One record per upload request, appended as soon as its head is read and then updated while the
  // body arrives.
  std::vector<Backend::Upload> uploads;
  // Keyed by server name; each upload on that server takes the front fault, if any.
  std::map<std::string, std::deque<Backend::UploadFault>> faults;
  // Bytes of each upload body kept in `Upload::body`; 0 keeps none, so large bodies cost only
  // their hash.
  std::size_t keep_bytes = 0;
};

namespace {

// '+' becomes a space before percent-decoding, so "a+b%2B" reads "a b+"; decoding first would turn
// the escaped '+' into a space too.
std::string form_value(const std::string& target, const std::string& name) {
  std::string raw = query_value(target, name);
  for (auto& c : raw)
    if (c == '+') c = ' ';
  return decode_percent(raw);
}

// Lower-case hex, high nibble first: byte 163 gives kHex[10] = 'a' and kHex[3] = '3', so "a3".
std::string hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Waits `d`, or throws as soon as the client closes its side. One timer at a time and a peek
// between: a server stopped meanwhile destroys nothing but a plain timer wait.
asio::awaitable<void> linger(tcp::socket& socket, std::chrono::milliseconds d) {
  // The deadline is fixed once, so it does not drift over the loop's short waits; a zero `d`
  // returns at once.
  auto until = std::chrono::steady_clock::now() + d;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  socket.non_blocking(true);
  while (std::chrono::steady_clock::now() < until) {
    // Sleeps in slices of at most 20 ms, for example 20, 20 and 10 ms for a 50 ms wait, so a
    // closed client is noticed within about 20 ms.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(20ms, until - std::chrono::steady_clock::now()));
    co_await timer.async_wait(use_awaitable);
    char byte = 0;
    beast::error_code ec;
    // A peek leaves any byte in the socket; would_block means the client is still there and
    // silent, and a zero-byte read means it closed its side.
    std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) continue;
    if (ec || n == 0) throw std::runtime_error("the client went away");
  }
  socket.non_blocking(false);
}

// Serves the upload route only; anything else is 404.
asio::awaitable<void> serve_relay(Backend::State* s, tcp::socket socket) {
  try {
    beast::flat_buffer buffer;
    // The empty-body parser stops after the head, so `upload` can stream the body itself; bytes
    // read past the head stay in `buffer` and are handed on with it.
    http::request_parser<http::empty_body> parser;
    parser.body_limit(boost::none);  // the body is streamed, any length
    co_await http::async_read_header(socket, buffer, parser, use_awaitable);
    // The client may wait for this interim answer before sending any body.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      co_await http::async_write(socket, go_on, use_awaitable);
    }
    if (Backend::State::is_upload(parser.get().base())) {
      co_await s->upload(socket, buffer, parser.get().base(), "relay");
    } else {
      http::response<http::string_body> res{http::status::not_found, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"error":"no route"})";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(socket, res, use_awaitable);
    }
  } catch (const std::exception&) {
  }
  beast::error_code ignored;
  socket.close(ignored);
}

}  // namespace

// Must run before any file-job call or upload, since each one dereferences `file_jobs_state`.
void Backend::State::start_file_jobs() {
  file_jobs_state = std::make_shared<FileJobsState>();
  file_jobs_state->relay.start([this](tcp::socket socket) { return serve_relay(this, std::move(socket)); });
}

bool Backend::State::is_upload(const http::request_header<>& head) {
  std::string target(head.target());
  // The path is compared without its query; the action comes from the query, so "?action=upload"
  // on a POST selects the upload route.
  std::string path = target.substr(0, target.find('?'));
  return head.method() == http::verb::post && path == "/functions/v1/file-job" &&
         form_value(target, "action") == "upload";
}

Reply Backend::State::file_job(const json& body) {
  auto& f = *file_jobs_state;
  // A body that is not an object, or has no string "action", gives "", which falls through to the
  // job lookup.
  std::string action = body.is_object() && body.value("action", json()).is_string() ? body["action"].get<std::string>() : "";
  if (action == "start") {
    FileJob job;
    // Ids come from `fresh`, for example "standin-job-1", so they are distinct within a run.
    job.job_id = fresh("job");
    job.filename = body.value("filename", json()).is_string() ? body["filename"].get<std::string>() : "";
    job.estimated_seconds = body.value("estimated_seconds", json());
    job.purpose = body.value("purpose", json()).is_string() ? body["purpose"].get<std::string>() : "";
    f.order.push_back(job.job_id);
    f.jobs[job.job_id] = job;
    return Reply::json_body(200, json{{"job_id", job.job_id}, {"status", job.status}});
  }
  // Every action but start needs a known job: an unknown action with a missing job answers 404,
  // not 400.
  std::string id = body.is_object() && body.value("job_id", json()).is_string() ? body["job_id"].get<std::string>() : "";
  auto found = f.jobs.find(id);
  if (found == f.jobs.end()) return Reply::json_body(404, json{{"error", "job_not_found"}});
  auto& job = found->second;
  if (action == "status") {
    auto& script = f.status_scripts[id];
    if (!script.empty()) {
      Reply reply = script.front();
      // A script [A, B] answers A, then B, then B again for every later call.
      if (script.size() > 1) script.pop_front();
      return reply;
    }
    json answer = {{"job_id", id}, {"status", job.status}};
    // `operator[]` inserts an empty entry for a job without one; the error field appears only when
    // set.
    if (auto& error = f.errors[id]) answer["error"] = *error;
    return Reply::json_body(200, answer);
  }
  if (action == "cancel") {
    job.cancelled = true;
    // After a cancel, status answers "failed" with error "cancelled", unless a status script is
    // set.
    job.status = "failed";
    f.errors[id] = "cancelled";
    return Reply::json_body(200, json{{"cancelled", true}});
  }
  if (action == "cleanup") {
    job.cleaned = true;
    return Reply::json_body(200, json{{"cleaned", true}});
  }
  return Reply::json_body(400, json{{"error", "unknown_action"}});
}

asio::awaitable<void> Backend::State::upload(tcp::socket& socket, beast::flat_buffer& buffer,
                                             const http::request_header<>& head, std::string server) {
  Upload seen;
  seen.server = server;
  seen.target = std::string(head.target());
  // Header names are lower-cased so faults and tests can look them up in one spelling.
  for (const auto& field : head) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    seen.headers[name] = std::string(field.value());
  }
  try {
    // A missing or unreadable Content-Length leaves `announced` as it was; the body is read only
    // up to `announced`.
    seen.announced = std::stoull(seen.headers.count("content-length") ? seen.headers["content-length"] : "0");
  } catch (...) {
  }
  std::size_t index = 0;
  UploadFault fault;
  bool authorized = false;
  std::size_t keep = 0;
  {
    std::lock_guard lock(m);
    auto& f = *file_jobs_state;
    keep = f.keep_bytes;
    // The record goes in before the body is read, so tests see an upload in progress. `index`
    // stays valid because the shown code only appends to `uploads`.
    index = f.uploads.size();
    f.uploads.push_back(seen);
    auto& queue = f.faults[server];
    if (!queue.empty()) {
      fault = std::move(queue.front());
      queue.pop_front();
    }
    Exchange x;
    x.headers = seen.headers;
    // Both the anon key and an accepted bearer token are needed.
    authorized = seen.headers["apikey"] == Backend::kAnonKey && bearer_email(x).has_value();
  }
  changed.notify_all();
  // Every change to the record is made under `m` and wakes `wait_for_uploads`.
  auto update = [&](auto&& change) {
    {
      std::lock_guard lock(m);
      change(file_jobs_state->uploads[index]);
    }
    changed.notify_all();
  };
  if (!authorized) {
    // An unauthorized upload drops any queued fault and is answered 401 without reading its body.
    fault = UploadFault{};
    fault.reply = Reply::json_body(401, json{{"message", "Invalid JWT"}});
    fault.early = true;
  }

  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  std::uint64_t received = 0;
  bool sealed = false;
  bool finished = false;
  // What arrived is on record before any answer goes out: a client may stop reading at a 2xx
  // head and its test look at once.
  auto seal = [&](bool whole) {
    if (sealed) return;
    sealed = true;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash, digest);
    std::string sha = hex(digest, sizeof digest);
    update([&](Upload& u) {
      u.received = received;
      u.sha256 = sha;
      u.whole = whole;
    });
  };
  // Runs at most once and seals first, so a cut or failed upload still has its hash and count on
  // record.
  auto finish = [&](bool whole, unsigned answered) {
    if (finished) return;
    finished = true;
    seal(whole);
    update([&](Upload& u) {
      u.answered = answered;
      u.finished = true;
    });
  };

  try {
    if (!fault.early) {
      std::vector<char> piece(64u << 10);
      bool cut = false;
      while (received < seen.announced) {
        // For example, with 100000 bytes announced and 65536 received, room is 34464. `read_size`
        // and `cut_after` narrow it further: with cut_after 1000 and read_size 300, reads are 300,
        // 300, 300 and then 100, ending exactly at the cut.
        std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(seen.announced - received, piece.size()));
        if (fault.read_size) room = std::min(room, fault.read_size);
        if (fault.cut_after) room = static_cast<std::size_t>(std::min<std::uint64_t>(room, *fault.cut_after - received));
        std::size_t n = 0;
        // Body bytes already buffered with the head are used before the socket is read; `read_gap`
        // delays only socket reads.
        if (buffer.size() > 0) {
          n = asio::buffer_copy(asio::buffer(piece.data(), room), buffer.data());
          buffer.consume(n);
        } else {
          if (fault.read_gap.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, fault.read_gap);
            co_await timer.async_wait(use_awaitable);
          }
          // An end of stream before the announced length throws, which finishes the upload as not
          // whole and unanswered.
          n = co_await socket.async_read_some(asio::buffer(piece.data(), room), use_awaitable);
        }
        crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()), n);
        received += n;
        update([&](Upload& u) {
          u.received = received;
          // Only the first `keep` bytes of the body are kept, across all pieces.
          if (u.body.size() < keep) u.body.append(piece.data(), std::min(n, keep - u.body.size()));
        });
        if (fault.cut_after && received >= *fault.cut_after) {
          cut = true;
          break;
        }
      }
      if (cut) {
        beast::error_code ignored;
        // A cut closes the connection without any answer; the record shows answered 0.
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        finish(false, 0);
        co_return;
      }
      // A 2xx answer moves the job named by the target's job_id from "uploading" to "processing";
      // jobs in any other status keep it.
      if (fault.reply.status >= 200 && fault.reply.status <= 299) {
        std::lock_guard lock(m);
        auto& f = *file_jobs_state;
        auto job = f.jobs.find(form_value(seen.target, "job_id"));
        if (job != f.jobs.end() && job->second.status == "uploading") job->second.status = "processing";
      }
    }
    if (!fault.early) seal(received == seen.announced);
    // `stall` delays the answer and ends early, through the catch, if the client hangs up
    // meanwhile.
    co_await linger(socket, fault.stall);
    // The head is written by hand, with Content-Length set from the body and the connection closed
    // after it.
    std::string head_text = "HTTP/1.1 " + std::to_string(fault.reply.status) + " " +
                            std::string(http::obsolete_reason(static_cast<http::status>(fault.reply.status))) +
                            "\r\nContent-Type: " + fault.reply.content_type +
                            "\r\nContent-Length: " + std::to_string(fault.reply.body.size()) +
                            "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head_text), use_awaitable);
    // The head promises a body that never comes; the upload is recorded as finished, then the
    // connection is held for up to an hour or until the client leaves.
    if (fault.silent_body) {
      finish(received == seen.announced, fault.reply.status);
      co_await linger(socket, std::chrono::hours(1));
      co_return;
    }
    co_await asio::async_write(socket, asio::buffer(fault.reply.body), use_awaitable);
    finish(received == seen.announced, fault.reply.status);
  } catch (const std::exception&) {
    // The client went away.
    finish(received == seen.announced, 0);
  }
}

std::vector<Backend::FileJob> Backend::file_jobs() const {
  std::lock_guard lock(state_->m);
  std::vector<FileJob> out;
  // `at` finds every id, since each path that adds to `order` also adds to `jobs`.
  for (const auto& id : state_->file_jobs_state->order) out.push_back(state_->file_jobs_state->jobs.at(id));
  return out;
}

std::optional<Backend::FileJob> Backend::file_job(const std::string& job_id) const {
  std::lock_guard lock(state_->m);
  auto& jobs = state_->file_jobs_state->jobs;
  auto found = jobs.find(job_id);
  if (found == jobs.end()) return std::nullopt;
  return found->second;
}

void Backend::set_job_status(const std::string& job_id, const std::string& status, std::optional<std::string> error) {
  std::lock_guard lock(state_->m);
  auto& f = *state_->file_jobs_state;
  // An unknown id creates a job holding only its id and status; a null `error` clears any earlier
  // error.
  f.jobs[job_id].job_id = job_id;
  f.jobs[job_id].status = status;
  f.errors[job_id] = std::move(error);
  if (std::find(f.order.begin(), f.order.end(), job_id) == f.order.end()) f.order.push_back(job_id);
}

void Backend::script_job_status(const std::string& job_id, std::vector<Reply> replies) {
  std::lock_guard lock(state_->m);
  auto& script = state_->file_jobs_state->status_scripts[job_id];
  // Replaces any earlier script; an empty list makes status answer from the job itself again.
  script.assign(replies.begin(), replies.end());
}

std::vector<Backend::Upload> Backend::uploads() const {
  std::lock_guard lock(state_->m);
  return state_->file_jobs_state->uploads;
}

bool Backend::wait_for_uploads(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->changed.wait_for(lock, limit, [&] {
    std::size_t finished = 0;
    // Counts every finished upload since the start, including earlier ones, so `n` is a running
    // total; the call returns false when `limit` passes first.
    for (const auto& u : state_->file_jobs_state->uploads) finished += u.finished;
    return finished >= n;
  });
}

void Backend::queue_upload_fault(const std::string& server, UploadFault fault) {
  std::lock_guard lock(state_->m);
  // Uploads on `server` take these faults in the order they were queued, one each.
  state_->file_jobs_state->faults[server].push_back(std::move(fault));
}

void Backend::keep_upload_bodies(std::size_t max_bytes) {
  std::lock_guard lock(state_->m);
  // Each upload reads this value when it starts, so a change affects later uploads only.
  state_->file_jobs_state->keep_bytes = max_bytes;
}

std::string Backend::upload_server_url() const {
  // The relay listens on loopback; its port is known only after `start_file_jobs` has started it.
  return "http://127.0.0.1:" + std::to_string(state_->file_jobs_state->relay.port());
}

}  // namespace quorvane::standins
