// The command router: named page calls, their argument decoding by a declared parameter list, and
// the reply. A command whose subsystem is not built is simply absent from the table.
//
// Answers, events and progress items travel as `ordered_json`, so the members of a record reach the
// page in the order its handler wrote them. A handler may still answer a plain `json` value, whose
// members are sorted; JSON meant for services (worker lines, backend bodies, files) stays `json`.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace quorvane::shell {

class App;
class Page;

enum class Mode { Sync, Async };

enum class ArgType { Text, Bool, F64, F32, I64, U64, TextList, Json, Channel, Record };

struct Param {
  std::string key;
  ArgType type;
  bool optional = false;
  // For ArgType::Record: checks (and may normalise) the object by the owning module's rules;
  // its error is the detail of the type error.
  std::function<Result<json>(const json&)> record = {};
  // For ArgType::Record wrapped in a list ("list of AudioChunk" and the like).
  bool list = false;
};

// Shorthands for the parameter lists of the command table.
Param text(std::string key);
Param boolean(std::string key);
Param f64(std::string key);
Param f32(std::string key);
Param i64(std::string key);
Param u64(std::string key);
Param text_list(std::string key);
Param any_json(std::string key);
Param channel(std::string key = "onProgress");
Param record(std::string key, std::function<Result<json>(const json&)> check);
Param record_list(std::string key, std::function<Result<json>(const json&)> check);
Param optional(Param p);
// A record parameter read by the record's field description (base/record.hpp): a value the reader
// refuses fails the call with the reader's text before the command runs; the handler takes the
// record with `Args::read<T>`.
template <quorvane::record::Described T>
Param record_of(std::string key) {
  return record(std::move(key), [](const json& v) -> Result<json> {
    if (auto error = quorvane::record::check<T>(v)) return fail(std::move(*error));
    return v;
  });
}
// The same for a list of records (`Args::read_list<T>`).
template <quorvane::record::Described T>
Param record_list_of(std::string key) {
  return record_list(std::move(key), [](const json& v) -> Result<json> {
    if (auto error = quorvane::record::check<T>(v)) return fail(std::move(*error));
    return v;
  });
}

// Sends typed items to a page's progress channel; items are numbered in sending order, and the
// channel's end reaches the page when the last copy of the sender is released.
class ProgressSender {
 public:
  ProgressSender() = default;
  ProgressSender(std::shared_ptr<struct ChannelState> state) : state_(std::move(state)) {}
  // Fails when the page has gone.
  Result<void> send(const ordered_json& item) const;
  bool valid() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<struct ChannelState> state_;
};

// The decoded arguments, by key. Accessors assume the router already checked the types.
class Args {
 public:
  bool has(const std::string& key) const;  // present and not null
  const json& raw(const std::string& key) const;
  std::string text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  bool boolean(const std::string& key) const;
  std::optional<bool> opt_boolean(const std::string& key) const;
  double f64(const std::string& key) const;
  float f32(const std::string& key) const;
  std::int64_t i64(const std::string& key) const;
  std::uint64_t u64(const std::string& key) const;
  std::vector<std::string> text_list(const std::string& key) const;
  ProgressSender channel(const std::string& key = "onProgress") const;
  // Records of `record_of` / `record_list_of` parameters (already checked by the router); an absent
  // optional one reads as nullopt.
  template <quorvane::record::Described T>
  T read(const std::string& key) const {
    return quorvane::record::read<T>(raw(key)).value();
  }
  template <quorvane::record::Described T>
  std::optional<T> read_opt(const std::string& key) const {
    if (!has(key)) return std::nullopt;
    return read<T>(key);
  }
  template <quorvane::record::Described T>
  std::vector<T> read_list(const std::string& key) const {
    return quorvane::record::read_list<T>(raw(key)).value();
  }

  json values = json::object();
  std::map<std::string, ProgressSender> channels;
};

// One page call, as a handler sees it: the decoded arguments and what the shell injects.
struct Invocation {
  App& app;
  std::string window_label;
  std::shared_ptr<Page> page;  // the calling page (its window holds exactly one)
  Args args;
};

using SyncHandler = std::function<Result<ordered_json>(Invocation&)>;
using AsyncHandler = std::function<boost::asio::awaitable<Result<ordered_json>>(Invocation)>;
// Handlers whose answer has no member order of its own to keep.
using SortedSyncHandler = std::function<Result<json>(Invocation&)>;
using SortedAsyncHandler = std::function<boost::asio::awaitable<Result<json>>(Invocation)>;

struct Command {
  std::string name;
  Mode mode;
  std::vector<Param> params;
  SyncHandler sync = {};
  AsyncHandler async = {};
  // Asynchronous commands whose calls must take effect in the order the page made them (a load
  // right after a save): their tasks start one after another, each running alone until its first
  // wait, where it queues its work behind the earlier calls'.
  bool in_call_order = false;
};

Command sync_command(std::string name, std::vector<Param> params, SyncHandler handler);
Command sync_command(std::string name, std::vector<Param> params, SortedSyncHandler handler);
Command async_command(std::string name, std::vector<Param> params, AsyncHandler handler);
Command async_command(std::string name, std::vector<Param> params, SortedAsyncHandler handler);

// How a call arrives from the shell: the argument payload is a JSON object (or, for a raw byte
// body, `bytes_payload` is set), and `reply` answers exactly once with success or an error text.
struct Call {
  std::string command;
  json payload = json::object();
  bool bytes_payload = false;
  std::string window_label;
  std::shared_ptr<Page> page;
  std::function<void(Result<ordered_json>)> reply;
  // Binds a progress channel number of the calling page to a sender.
  std::function<ProgressSender(std::uint64_t)> open_channel = {};
  // Record arguments whose message gave one of their fields twice: argument key -> that field.
  // A parsed value keeps only the last, so this is found while the message text is read.
  std::map<std::string, std::string> fields_given_twice = {};
};

// Reads a page's call message; throws json::exception when it is no JSON. Fields given twice in an
// argument object of "args" are recorded in `twice`.
json parse_call(const std::string& message, std::map<std::string, std::string>& twice);

class Router {
 public:
  explicit Router(std::vector<Command> table);
  // True when the name is a command (the router then answers the call itself); false otherwise,
  // and the shell answers with the not-found text.
  bool handle(App& app, Call call) const;
  const Command* find(const std::string& name) const;
  std::size_t size() const { return commands_.size(); }

  // Exposed for tests: decodes the arguments exactly as a call would.
  static Result<Args> decode(const Command& command, const Call& call);

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

std::string not_found_text(const std::string& command);

}  // namespace quorvane::shell
