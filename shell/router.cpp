/*
 * Checks a page's call against a command's declared parameters and runs its handler. parse_call
 * reads the message and records fields repeated inside an argument object. decode turns the
 * payload into Args and fails on a missing, mistyped or repeated value. handle runs sync handlers
 * at once on the calling thread, and async ones as coroutines on the runtime's io context, on one
 * shared strand when the command asks for call order. Answers go through call.reply, and a
 * std::exception from a handler becomes an "internal error" answer.
 */
#include "shell/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <cmath>
#include <limits>
#include <set>

#include "shell/runtime.hpp"
#include "base/log.hpp"
#include "base/record.hpp"

namespace quorvane::shell {

namespace {

// The same "invalid type: …, expected …" wording as every record the core reads.
std::string mismatch(const json& found, const std::string& expected) { return record::invalid_type(found, expected); }

// For example arg_error("path", "open", "missing") gives "invalid args `path` for command `open`:
// missing".
std::string arg_error(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

// True for integers stored signed or unsigned; a number with a fraction or exponent is stored as a
// float and fails.
bool is_integral(const json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// Checks one value against its declared type; on success returns the value as handlers read it.
Result<json> decode_value(const Param& p, const json& v) {
  switch (p.type) {
    case ArgType::Text:
      if (!v.is_string()) return fail(mismatch(v, "a string"));
      return v;
    case ArgType::Bool:
      if (!v.is_boolean()) return fail(mismatch(v, "a boolean"));
      return v;
    case ArgType::F64:
      if (!v.is_number()) return fail(mismatch(v, "f64"));
      return json(v.get<double>());
    case ArgType::F32:
      if (!v.is_number()) return fail(mismatch(v, "f32"));
      // Narrows through float so the handler sees what a 32-bit float holds: 0.1 becomes
      // 0.10000000149011612.
      return json(static_cast<double>(static_cast<float>(v.get<double>())));
    case ArgType::I64:
      // Unsigned values above INT64_MAX are refused because get<std::int64_t> would wrap them;
      // 9223372036854775808 fails here with the invalid value wording.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return fail("invalid value: integer `" + v.dump() + "`, expected i64");
      if (!is_integral(v)) return fail(mismatch(v, "i64"));
      return json(v.get<std::int64_t>());
    case ArgType::U64:
      // Only negative integers are stored signed, so only they reach this refusal; -1 fails here
      // instead of wrapping to 18446744073709551615.
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0)
        return fail("invalid value: integer `" + v.dump() + "`, expected u64");
      if (!is_integral(v)) return fail(mismatch(v, "u64"));
      return json(v.get<std::uint64_t>());
    case ArgType::TextList: {
      if (!v.is_array()) return fail(mismatch(v, "a sequence"));
      // Every element is checked, and the error for the first non-string one is returned.
      for (auto& e : v)
        if (!e.is_string()) return fail(mismatch(e, "a string"));
      return v;
    }
    case ArgType::Json: return v;
    case ArgType::Record: {
      // Each element goes through the command's check, and the checked values, not the given ones,
      // form the list; the first failure is returned as is.
      if (p.list) {
        if (!v.is_array()) return fail(mismatch(v, "a sequence"));
        json out = json::array();
        for (auto& e : v) {
          auto r = p.record(e);
          if (!r) return r;
          out.push_back(std::move(*r));
        }
        return out;
      }
      // The check's own result, value or error, is what the handler will read.
      return p.record(v);
    }
    // Only the string form is checked here; decode then reads the channel id from it.
    case ArgType::Channel:
      if (!v.is_string()) return fail(mismatch(v, "a string"));
      return v;
  }
  return fail("unknown argument type");
}

// Lets handlers that build json answer through the ordered_json type commands return; an error
// passes through unchanged.
Result<ordered_json> in_order(Result<json> result) {
  if (!result) return std::move(result).take_error();
  return ordered_json(std::move(*result));
}

// A handler that throws instead of answering still answers the page once.
template <class F>
Result<ordered_json> run_guarded(F&& handler) {
  try {
    return handler();
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
}

}  // namespace

// Each builder sets only key and type; optional and the record check keep their defaults.
Param text(std::string key) { return {std::move(key), ArgType::Text}; }
Param boolean(std::string key) { return {std::move(key), ArgType::Bool}; }
Param f64(std::string key) { return {std::move(key), ArgType::F64}; }
Param f32(std::string key) { return {std::move(key), ArgType::F32}; }
Param i64(std::string key) { return {std::move(key), ArgType::I64}; }
Param u64(std::string key) { return {std::move(key), ArgType::U64}; }
Param text_list(std::string key) { return {std::move(key), ArgType::TextList}; }
Param any_json(std::string key) { return {std::move(key), ArgType::Json}; }
Param channel(std::string key) { return {std::move(key), ArgType::Channel}; }
// The third field, optional, stays false until optional() sets it. record_list differs only in its
// fifth field, which makes decode_value check each element of an array.
Param record(std::string key, std::function<Result<json>(const json&)> check) {
  return {std::move(key), ArgType::Record, false, std::move(check)};
}
Param record_list(std::string key, std::function<Result<json>(const json&)> check) {
  return {std::move(key), ArgType::Record, false, std::move(check), true};
}
Param optional(Param p) {
  p.optional = true;
  return p;
}

// A key given as null counts as absent, the same rule decode applies to optional parameters, which
// it leaves out of values entirely.
bool Args::has(const std::string& key) const { return values.contains(key) && !values.at(key).is_null(); }
// A missing key yields a shared static null instead of failing at lookup. The typed readers below
// then throw when get meets that null, and run_guarded or the async catch turns that into an
// internal error.
const json& Args::raw(const std::string& key) const {
  static const json null_value;
  auto it = values.find(key);
  return it == values.end() ? null_value : *it;
}
std::string Args::text(const std::string& key) const { return raw(key).get<std::string>(); }
// The optional readers return nullopt for a missing or null key, so they are the ones to use on
// optional parameters.
std::optional<std::string> Args::opt_text(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return text(key);
}
bool Args::boolean(const std::string& key) const { return raw(key).get<bool>(); }
std::optional<bool> Args::opt_boolean(const std::string& key) const {
  if (!has(key)) return std::nullopt;
  return boolean(key);
}
double Args::f64(const std::string& key) const { return raw(key).get<double>(); }
float Args::f32(const std::string& key) const { return static_cast<float>(raw(key).get<double>()); }
std::int64_t Args::i64(const std::string& key) const { return raw(key).get<std::int64_t>(); }
std::uint64_t Args::u64(const std::string& key) const { return raw(key).get<std::uint64_t>(); }
std::vector<std::string> Args::text_list(const std::string& key) const {
  return raw(key).get<std::vector<std::string>>();
}
// An absent channel parameter, or one decoded for a call without open_channel, gives a
// default-constructed sender.
ProgressSender Args::channel(const std::string& key) const {
  auto it = channels.find(key);
  return it == channels.end() ? ProgressSender() : it->second;
}

// A sync command carries an empty async handler, and the reverse below; handle picks the handler
// by mode.
Command sync_command(std::string name, std::vector<Param> params, SyncHandler handler) {
  return Command{std::move(name), Mode::Sync, std::move(params), std::move(handler), {}};
}
Command async_command(std::string name, std::vector<Param> params, AsyncHandler handler) {
  return Command{std::move(name), Mode::Async, std::move(params), {}, std::move(handler)};
}
Command sync_command(std::string name, std::vector<Param> params, SortedSyncHandler handler) {
  SyncHandler ordered = [handler = std::move(handler)](Invocation& call) { return in_order(handler(call)); };
  return sync_command(std::move(name), std::move(params), std::move(ordered));
}
Command async_command(std::string name, std::vector<Param> params, SortedAsyncHandler handler) {
  // The wrapper lives in the command table for the whole process, so its coroutine may use it.
  AsyncHandler ordered = [handler = std::move(handler)](Invocation call) -> boost::asio::awaitable<Result<ordered_json>> {
    co_return in_order(co_await handler(std::move(call)));
  };
  return async_command(std::move(name), std::move(params), std::move(ordered));
}

std::string not_found_text(const std::string& command) { return "Command " + command + " not found"; }

Router::Router(std::vector<Command> table) {
  for (auto& c : table) {
    std::string name = c.name;
    commands_.emplace(std::move(name), std::move(c));
  }
}

const Command* Router::find(const std::string& name) const {
  // Names shorter than 8 or longer than 26 characters are refused before any lookup, so a command
  // registered under such a name is never found.
  if (name.size() < 8 || name.size() > 26) return nullptr;
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

// Parses the message once and collects into `twice` the first repeated field of each argument
// object, keyed by argument name: {"args":{"item":{"a":1,"a":2}}} maps item to a. Repeats at any
// other depth are not recorded.
json parse_call(const std::string& message, std::map<std::string, std::string>& twice) {
  // One frame per open object or array: the keys seen so far and the latest one.
  struct Frame {
    bool object;
    std::set<std::string> keys;
    std::string last;
  };
  std::vector<Frame> open;
  // The parser's own depth argument is unused; the frame stack tracks nesting instead. Returning
  // true keeps every parsed value.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open.push_back({true, {}, {}}); break;
      case json::parse_event_t::array_start: open.push_back({false, {}, {}}); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& frame = open.back();
        std::string key = parsed.get<std::string>();
        bool fresh = frame.keys.insert(key).second;
        // The call object, then "args", then one argument object whose fields are being read.
        if (!fresh && open.size() == 3 && open[0].object && open[0].last == "args" && open[1].object)
          twice.try_emplace(open[1].last, key);
        frame.last = std::move(key);
        break;
      }
      case json::parse_event_t::value: break;
    }
    return true;
  };
  return json::parse(message, watch);
}

// Walks the parameters in declared order and stops at the first failing one, so only that error is
// reported.
Result<Args> Router::decode(const Command& command, const Call& call) {
  Args args;
  for (const Param& p : command.params) {
    // A bytes payload fails on the first parameter, so only commands with no parameters accept
    // one.
    if (call.bytes_payload)
      return fail(arg_error(p.key, command.name,
                            "command " + command.name + " expected a value for key " + p.key +
                                " but the IPC call used a bytes payload"));
    const json* value = nullptr;
    if (call.payload.is_object()) {
      auto it = call.payload.find(p.key);
      if (it != call.payload.end()) value = &*it;
    }
    // An optional parameter given as null or left out gets no entry in values, which Args::has
    // reads as absent.
    if (p.optional && (!value || value->is_null())) continue;
    if (!value)
      return fail(arg_error(p.key, command.name,
                            "command " + command.name + " missing required key " + p.key));
    // Repeated fields are checked only for single record parameters, against what parse_call
    // recorded in call.fields_given_twice.
    if (p.type == ArgType::Record && !p.list)
      if (auto twice = call.fields_given_twice.find(p.key); twice != call.fields_given_twice.end())
        return fail(arg_error(p.key, command.name, "duplicate field `" + twice->second + "`"));
    auto decoded = decode_value(p, *value);
    if (!decoded) return fail(arg_error(p.key, command.name, decoded.error()));
    if (p.type == ArgType::Channel) {
      const std::string& text = decoded->get_ref<const std::string&>();
      static const std::string prefix = "__CHANNEL__:";
      auto at = text.find(prefix);
      std::uint64_t id = 0;
      // Requires at least one character after the prefix, and the loop accepts only digits.
      // "__CHANNEL__:12" gives id 12, while "__CHANNEL__:" and "__CHANNEL__:1a" fail. When the
      // prefix is absent, valid is false and the loop never runs.
      bool valid = at != std::string::npos && at + prefix.size() < text.size();
      for (size_t i = at + prefix.size(); valid && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') valid = false;
        else id = id * 10 + static_cast<std::uint64_t>(text[i] - '0');
      }
      if (!valid)
        return fail("invalid channel value `" + text + "`, expected a string in the `__CHANNEL__:ID` format");
      // Without open_channel the parameter still decodes, but it gets a default-constructed
      // sender.
      args.channels[p.key] = call.open_channel ? call.open_channel(id) : ProgressSender();
    }
    // The channel's string also stays in values, so raw() can still read it.
    args.values[p.key] = std::move(*decoded);
  }
  return args;
}

bool Router::handle(App& app, Call call) const {
  // Returns false only when no command has that name; once a command is found, every path answers
  // through call.reply.
  const Command* command = find(call.command);
  if (!command) return false;
  if (command->mode == Mode::Sync) {
    auto args = decode(*command, call);
    if (!args) {
      call.reply(std::move(args).take_error());
      return true;
    }
    // Sync handlers run here, on the caller's thread, before handle returns.
    Invocation invocation{app, call.window_label, call.page, std::move(*args)};
    call.reply(run_guarded([&] { return command->sync(invocation); }));
    return true;
  }
  // Built on first use and never freed, so the strand outlives every task spawned onto it.
  static auto& in_call_order = *new boost::asio::strand<boost::asio::io_context::executor_type>(
      boost::asio::make_strand(runtime::io()));
  // The task owns the whole call; nobody waits for it or cancels it.
  auto task = [command, &app, call = std::move(call)]() mutable -> boost::asio::awaitable<void> {
    auto args = decode(*command, call);
    if (!args) {
      call.reply(std::move(args).take_error());
      co_return;
    }
    Invocation invocation{app, call.window_label, call.page, std::move(*args)};
    // A placeholder error, replaced by the handler's answer or by the caught exception's message.
    Result<ordered_json> result = fail("");
    try {
      result = co_await command->async(std::move(invocation));
    } catch (const std::exception& e) {
      result = fail(std::string("internal error: ") + e.what());
    }
    call.reply(std::move(result));
  };
  // Commands marked in_call_order share one strand, so their coroutines start in the order handle
  // spawned them and their steps never run at the same time; other commands run freely on the io
  // context.
  if (command->in_call_order) boost::asio::co_spawn(in_call_order, std::move(task), logged{"command"});
  else boost::asio::co_spawn(runtime::io(), std::move(task), logged{"command"});
  return true;
}

}  // namespace quorvane::shell
