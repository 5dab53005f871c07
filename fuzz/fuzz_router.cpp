// The router's argument decoding: a parameter list declared by the first bytes of the input,
// decoded against the JSON object of the rest, as a page call would be. Once decoding accepts a
// call, every accessor of the declared type must read its value without throwing.
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "shell/router.hpp"
#include "src/notes/note_store.hpp"

using quorvane::json;
using namespace quorvane::shell;

namespace {

const char* const kKeys[] = {"text", "flag", "value", "count", "items", "payload", "onProgress", "id"};

Param declared(std::uint8_t kind, const std::string& key) {
  Param p;
  switch (kind % 11) {
    case 0: p = text(key); break;
    case 1: p = boolean(key); break;
    case 2: p = f64(key); break;
    case 3: p = f32(key); break;
    case 4: p = i64(key); break;
    case 5: p = u64(key); break;
    case 6: p = text_list(key); break;
    case 7: p = any_json(key); break;
    case 8: p = channel(key); break;
    case 9: p = record(key, quorvane::note_store::check_stored_notes); break;
    default: p = record_list(key, quorvane::note_store::check_stored_notes); break;
  }
  return kind & 0x80 ? optional(p) : p;
}

void read_all(const Command& command, const Args& args, const std::set<std::uint64_t>& opened) {
  for (const Param& p : command.params) {
    if (!args.has(p.key)) {
      FUZZ_CHECK(p.optional);
      continue;
    }
    switch (p.type) {
      case ArgType::Text: (void)args.text(p.key), (void)args.opt_text(p.key); break;
      case ArgType::Bool: (void)args.boolean(p.key), (void)args.opt_boolean(p.key); break;
      case ArgType::F64: (void)args.f64(p.key); break;
      case ArgType::F32: (void)args.f32(p.key); break;
      case ArgType::I64: (void)args.i64(p.key); break;
      case ArgType::U64: (void)args.u64(p.key); break;
      case ArgType::TextList: (void)args.text_list(p.key); break;
      case ArgType::Json: (void)args.raw(p.key); break;
      case ArgType::Channel: {
        FUZZ_CHECK(args.channel(p.key).valid());
        std::string value = args.text(p.key);
        FUZZ_CHECK(value.find("__CHANNEL__:") != std::string::npos);
        break;
      }
      case ArgType::Record:
        if (p.list) {
          FUZZ_CHECK(args.raw(p.key).is_array());
          for (auto& e : args.raw(p.key)) FUZZ_CHECK(e.is_object() && e.contains("notes") && e.contains("groups"));
        } else {
          FUZZ_CHECK(args.raw(p.key).is_object());
        }
        break;
    }
  }
  FUZZ_CHECK(opened.size() <= command.params.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t header = in.byte();
  std::vector<Param> params;
  std::set<std::string> keys;
  for (unsigned i = 0; i < (header & 7u); ++i) {
    std::uint8_t kind = in.byte();
    std::string key = kKeys[in.byte() % std::size(kKeys)];
    if (!keys.insert(key).second) continue;  // a command declares each key once
    params.push_back(declared(kind, key));
  }
  Command command = sync_command("fuzz_command", params, [](Invocation&) -> quorvane::Result<json> { return json(); });

  Call call;
  call.command = command.name;
  call.bytes_payload = header & 0x08;
  std::string_view body = in.rest();
  json payload = json::parse(body.begin(), body.end(), nullptr, false);
  // Text that is no JSON at all still arrives as some value; the router must cope with any.
  call.payload = payload.is_discarded() ? json(std::string(body.substr(0, 64))) : payload;
  std::set<std::uint64_t> opened;
  // A sender that only has to exist: nothing is sent through it.
  static char channel_token;
  call.open_channel = [&](std::uint64_t id) {
    opened.insert(id);
    return ProgressSender(std::shared_ptr<ChannelState>(reinterpret_cast<ChannelState*>(&channel_token), [](ChannelState*) {}));
  };

  auto args = Router::decode(command, call);
  if (!args) {
    FUZZ_CHECK(!args.error().empty());
    return 0;
  }
  FUZZ_CHECK(!call.bytes_payload || params.empty());
  read_all(command, *args, opened);
  return 0;
}
