// The shared HTTP client: one libcurl multi handle driven by one thread, so every backend call shares
// its connection pool and TLS sessions, and no runtime or blocking-pool thread waits on the network.
// Coroutines hand a transfer to that thread and are resumed on their own executor when it moves.
#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/account/account.hpp"

namespace quorvane::account {

namespace asio = boost::asio;

namespace {
// A streamed body is paused when the reader falls this far behind, so a fast peer cannot fill memory.
constexpr std::size_t kMaxQueued = 4u << 20;
// A whole answer read into memory is refused beyond this.
constexpr std::size_t kMaxBody = 64u << 20;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

namespace detail {

// Wakes the coroutine waiting on a transfer; a signal sent while one is pending is merged into it.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Transfer {
  explicit Transfer(const asio::any_io_executor& executor) : signal(executor, 1) {}

  Signal signal;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  char errors[CURL_ERROR_SIZE] = {};
  bool streamed = false;
  std::string next_content_type;  // of the head being read; only the curl thread touches it

  std::mutex m;
  bool head = false;
  long status = 0;
  std::string content_type;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;
  bool unpause_asked = false;
  std::string body;
  bool finished = false;
  std::optional<std::string> failure;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  // Tells the waiting coroutine, if any, to look again. Called without `m` held.
  void notify() { signal.try_send(boost::system::error_code{}); }

  void take_head() {  // with `m` held
    if (head) return;
    head = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    content_type = next_content_type;
  }
};

// Suspends until `ready(transfer)` holds. The state is checked under the transfer's lock and every
// change is signalled after it, so no change goes unseen.
template <class Ready>
Task<void> wait_until(std::shared_ptr<Transfer> t, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(t->m);
      if (ready(*t)) co_return;
    }
    co_await t->signal.async_receive(asio::use_awaitable);
  }
}

// What the waits wait for. Named types rather than lambdas: GCC 12 destroys a closure that appears
// inside a co_await expression twice.
struct Finished {
  bool operator()(const Transfer& t) const { return t.finished; }
};
struct HeadOrFinished {
  bool operator()(const Transfer& t) const { return t.head || t.finished; }
};
struct ChunkOrFinished {
  bool operator()(const Transfer& t) const { return !t.chunks.empty() || t.finished; }
};

class Engine {
 public:
  static Result<std::shared_ptr<Engine>> create() {
    if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
      return fail(curl_easy_strerror(code));
    CURLM* multi = curl_multi_init();
    if (!multi) return fail("libcurl: cannot create the connection pool");
    auto engine = std::shared_ptr<Engine>(new Engine(multi));
    engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
    // The client lives until the process ends; its thread is never joined.
    engine->thread_.detach();
    return engine;
  }

  void start(std::shared_ptr<Transfer> t) { command({Kind::Start, std::move(t)}); }
  void unpause(std::shared_ptr<Transfer> t) { command({Kind::Unpause, std::move(t)}); }
  void abandon(std::shared_ptr<Transfer> t) { command({Kind::Abandon, std::move(t)}); }

 private:
  enum class Kind { Start, Unpause, Abandon };
  struct Command {
    Kind kind;
    std::shared_ptr<Transfer> transfer;
  };

  explicit Engine(CURLM* multi) : multi_(multi) {}

  void command(Command c) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(c));
    }
    curl_multi_wakeup(multi_);
  }

  void run() {
    for (;;) {
      std::vector<Command> commands;
      {
        std::lock_guard lock(m_);
        commands.swap(queue_);
      }
      for (auto& c : commands) apply(c);
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        finish(easy, code);
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  void apply(Command& c) {
    CURL* easy = c.transfer->easy;
    switch (c.kind) {
      case Kind::Start:
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
          complete(*c.transfer, "libcurl: cannot start the request");
          return;
        }
        live_[easy] = c.transfer;
        break;
      case Kind::Unpause:
        if (!live_.count(easy)) return;
        {
          std::lock_guard lock(c.transfer->m);
          c.transfer->paused = false;
          c.transfer->unpause_asked = false;
        }
        curl_easy_pause(easy, CURLPAUSE_CONT);
        break;
      case Kind::Abandon:
        if (!live_.count(easy)) return;
        curl_multi_remove_handle(multi_, easy);
        live_.erase(easy);
        complete(*c.transfer, "abandoned");
        break;
    }
  }

  void finish(CURL* easy, CURLcode code) {
    auto found = live_.find(easy);
    if (found == live_.end()) return;
    auto t = found->second;
    live_.erase(found);
    curl_multi_remove_handle(multi_, easy);
    if (code == CURLE_OK) {
      complete(*t, std::nullopt);
    } else {
      complete(*t, innermost_cause(*t, code));
    }
  }

  // The deepest cause known: the system's own error for a failed socket ("Connection refused"),
  // else libcurl's detailed text ("Operation timed out after …", a TLS or name-lookup failure).
  static std::string innermost_cause(Transfer& t, CURLcode code) {
    long os_error = 0;
    curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_error);
    bool socket_failure = code == CURLE_COULDNT_CONNECT || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
    if (socket_failure && os_error != 0) return std::generic_category().message(static_cast<int>(os_error));
    return t.errors[0] ? std::string(t.errors) : std::string(curl_easy_strerror(code));
  }

  static void complete(Transfer& t, std::optional<std::string> failure) {
    {
      std::lock_guard lock(t.m);
      if (!failure) t.take_head();
      t.finished = true;
      t.failure = std::move(failure);
    }
    t.notify();
  }

  CURLM* multi_;
  std::thread thread_;
  std::mutex m_;
  std::vector<Command> queue_;
  std::map<CURL*, std::shared_ptr<Transfer>> live_;  // only the curl thread touches it
};

}  // namespace detail

namespace {

using detail::Transfer;

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->next_content_type.clear();
  } else if (trim_ows(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {  // an interim 1xx head is not the answer
      {
        std::lock_guard lock(t->m);
        t->take_head();
      }
      t->notify();
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    if (iequals(line.substr(0, colon), "content-type")) t->next_content_type = trim_ows(line.substr(colon + 1));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  {
    std::lock_guard lock(t->m);
    t->take_head();
    if (!t->streamed) {
      if (t->body.size() + length > kMaxBody) return 0;
      t->body.append(data, length);
      return length;
    }
    if (t->queued >= kMaxQueued) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunks.emplace_back(data, length);
    t->queued += length;
  }
  t->notify();
  return length;
}

Result<std::shared_ptr<Transfer>> make_transfer(Request request, bool streamed, const asio::any_io_executor& executor) {
  auto t = std::make_shared<Transfer>(executor);
  t->easy = curl_easy_init();
  if (!t->easy) return fail("libcurl: cannot create a request");
  t->streamed = streamed;
  const Timing limits = timing();
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errors);
  auto limit = request.limit.count() > 0 ? request.limit : limits.exchange_limit;
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(limits.idle_connection.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits.keepalive_idle.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  for (auto& [name, value] : request.headers)
    t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
  if (request.body) {
    t->headers = curl_slist_append(t->headers, "Content-Type: application/json");
    t->request_body = std::move(*request.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  }
  if (request.method == "GET" && !request.body) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  else if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  else if (!request.body) curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L), curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

}  // namespace

json Response::json_or_null() const {
  if (!body_complete) return nullptr;
  json value = json::parse(body, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

Task<Result<Response>> Client::send(Request request) const {
  auto executor = co_await asio::this_coro::executor;
  auto made = make_transfer(std::move(request), false, executor);
  if (!made) co_return std::move(made).take_error();
  auto t = *made;
  engine_->start(t);
  try {
    co_await detail::wait_until(t, detail::Finished{});
  } catch (...) {
    engine_->abandon(t);  // cancelled: the transfer ends with the wait
    throw;
  }
  std::lock_guard lock(t->m);
  if (!t->head) co_return fail(t->failure.value_or("no answer"));
  Response response;
  response.status = t->status;
  response.content_type = t->content_type;
  response.body = std::move(t->body);
  response.body_complete = !t->failure;
  co_return response;
}

Task<Result<std::unique_ptr<BodyStream>>> Client::open(Request request) const {
  auto executor = co_await asio::this_coro::executor;
  auto made = make_transfer(std::move(request), true, executor);
  if (!made) co_return std::move(made).take_error();
  auto t = *made;
  engine_->start(t);
  try {
    co_await detail::wait_until(t, detail::HeadOrFinished{});
  } catch (...) {
    engine_->abandon(t);
    throw;
  }
  {
    std::lock_guard lock(t->m);
    if (!t->head) co_return fail(t->failure.value_or("no answer"));
  }
  co_return std::make_unique<BodyStream>(engine_, t);
}

BodyStream::BodyStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {
  std::lock_guard lock(transfer_->m);
  status_ = transfer_->status;
  content_type_ = transfer_->content_type;
}

BodyStream::~BodyStream() {
  bool finished;
  {
    std::lock_guard lock(transfer_->m);
    finished = transfer_->finished;
  }
  if (!finished) engine_->abandon(transfer_);
}

long BodyStream::status() const { return status_; }
const std::string& BodyStream::content_type() const { return content_type_; }

Task<Result<std::optional<std::string>>> BodyStream::next() {
  auto t = transfer_;
  co_await detail::wait_until(t, detail::ChunkOrFinished{});
  bool resume = false;
  std::optional<std::string> chunk;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(t->m);
    if (!t->chunks.empty()) {
      chunk = std::move(t->chunks.front());
      t->chunks.pop_front();
      t->queued -= chunk->size();
      if (t->paused && !t->unpause_asked && t->queued < kMaxQueued / 2) resume = t->unpause_asked = true;
    } else {
      failure = t->failure;
    }
  }
  if (resume) engine_->unpause(t);
  if (chunk) co_return std::optional<std::string>(std::move(chunk));
  if (failure) co_return fail(*failure);
  co_return std::optional<std::string>();
}

Result<Client> client() {
  // Built under a lock, so the first caller builds and everyone shares its pool; a failed build
  // stores nothing and the next call tries again.
  // Never destroyed: its thread runs until the process ends.
  static std::mutex& building = *new std::mutex;
  static std::shared_ptr<detail::Engine>& shared = *new std::shared_ptr<detail::Engine>;
  std::lock_guard lock(building);
  if (!shared) {
    auto built = detail::Engine::create();
    if (!built) return std::move(built).take_error();
    shared = *built;
  }
  return Client(shared);
}

}  // namespace quorvane::account
