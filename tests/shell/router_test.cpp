/*
 * Tests the command router: exact name lookup, and how Router::decode turns a JSON payload into
 * typed arguments. The command table mixes booleans, text, floats, signed and unsigned integers,
 * optional values, string lists, raw JSON, progress channels and per-record checks. Each case
 * builds a Call by hand and compares the error text word for word. The expected text names the
 * parameter that failed, the command, and the reason.
 */
#include "shell/router.hpp"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::shell;

namespace {

// Decode is tested on its own here, so this handler's result is never looked at.
Result<json> ok_handler(Invocation&) { return json(nullptr); }

// Commands shaped like real rows of the table, so the decoding rules meet real parameter lists.
Router table() {
  return Router({
      sync_command("set_microphone", {boolean("enabled")}, ok_handler),
      sync_command("start_capture", {text("source"), optional(text("feature"))}, ok_handler),
      sync_command("send_worker", {any_json("payload")}, ok_handler),
      sync_command("island_set_frame", {f64("x"), f64("y"), f64("width"), f64("height")}, ok_handler),
      sync_command("play_audio", {any_json("chunks"), f32("rate"), optional(boolean("end"))}, ok_handler),
      sync_command("set_excluded_apps", {text_list("apps")}, ok_handler),
      sync_command("sync_pull", {i64("after"), i64("limit")}, ok_handler),
      sync_command("watch_charge", {text("sessionId"), text("videoId"), u64("totalSeconds")}, ok_handler),
      sync_command("write_document", {any_json("request"), channel()}, ok_handler),
      sync_command("summarize_segments",
                   {any_json("segments"), optional(any_json("previousSummary")), optional(text("source"))}, ok_handler),
  });
}

struct Case {
  std::string command;
  json payload;
  std::string error;  // empty: accepted
};

// Builds a Call carrying a JSON payload, or marked as a bytes payload. open_channel returns a
// default ProgressSender so channel parameters decode without a real channel. The name must be one
// the router holds, since find's result is dereferenced.
Result<Args> decode(const Router& router, const std::string& name, json payload, bool bytes = false) {
  Call call;
  call.command = name;
  call.payload = std::move(payload);
  call.bytes_payload = bytes;
  call.open_channel = [](std::uint64_t) { return ProgressSender(); };
  return Router::decode(*router.find(name), call);
}

}  // namespace

// Lookup is exact: case, trailing spaces and prefixes all miss, as does a name the table lacks.
TEST(Router, NamesMatchExactly) {
  Router router = table();
  EXPECT_NE(router.find("set_microphone"), nullptr);
  for (const char* name : {"Set_microphone", "set_microphone ", "set_micro", "load_notes", "short", ""})
    EXPECT_EQ(router.find(name), nullptr) << name;
  // The name is kept as given, so a trailing space shows up as two spaces before "not found".
  EXPECT_EQ(not_found_text("load_notes "), "Command load_notes  not found");
}

TEST(Router, DecodingTable) {
  Router router = table();
  // Extra keys such as "unused" are ignored. Null counts as absent for optional and raw-JSON
  // parameters but fails a required boolean. Integer types are strict: 50.0 is refused as i64 even
  // though it is whole, 18446744073709551615 overflows i64, and -1 is refused as u64. f64 accepts
  // whole numbers like 300. A channel must be a string of the form "__CHANNEL__:ID".
  const std::vector<Case> cases = {
      {"set_microphone", json::object(),
       "invalid args `enabled` for command `set_microphone`: command set_microphone missing required key enabled"},
      {"set_microphone", {{"enabled", nullptr}},
       "invalid args `enabled` for command `set_microphone`: invalid type: null, expected a boolean"},
      {"set_microphone", {{"enabled", "true"}},
       "invalid args `enabled` for command `set_microphone`: invalid type: string, expected a boolean"},
      {"set_microphone", {{"enabled", true}, {"unused", 1}}, ""},
      {"start_capture", {{"source", "both"}}, ""},
      {"start_capture", {{"source", "both"}, {"feature", nullptr}}, ""},
      {"start_capture", {{"feature", "meeting_note"}},
       "invalid args `source` for command `start_capture`: command start_capture missing required key source"},
      {"send_worker", {{"payload", nullptr}}, ""},
      {"island_set_frame", {{"x", 1}, {"y", 2}, {"width", 300}, {"height", 40.5}}, ""},
      {"island_set_frame", {{"x", 1}, {"y", "2"}, {"width", 300}, {"height", 40}},
       "invalid args `y` for command `island_set_frame`: invalid type: string, expected f64"},
      {"play_audio", {{"chunks", json::array()}, {"rate", 1}}, ""},
      {"set_excluded_apps", {{"apps", {"a", "b"}}}, ""},
      {"set_excluded_apps", {{"apps", {"a", 2}}},
       "invalid args `apps` for command `set_excluded_apps`: invalid type: integer, expected a string"},
      {"set_excluded_apps", {{"apps", "a"}},
       "invalid args `apps` for command `set_excluded_apps`: invalid type: string, expected a sequence"},
      {"sync_pull", {{"after", 0}, {"limit", 50}}, ""},
      {"sync_pull", {{"after", -5}, {"limit", 50}}, ""},
      {"sync_pull", {{"after", 0}, {"limit", 50.5}},
       "invalid args `limit` for command `sync_pull`: invalid type: floating point number, expected i64"},
      {"sync_pull", {{"after", 0}, {"limit", 50.0}},
       "invalid args `limit` for command `sync_pull`: invalid type: floating point number, expected i64"},
      {"sync_pull", {{"after", 18446744073709551615ull}, {"limit", 1}},
       "invalid args `after` for command `sync_pull`: invalid value: integer `18446744073709551615`, expected i64"},
      {"watch_charge", {{"sessionId", "s"}, {"videoId", "v"}, {"totalSeconds", -1}},
       "invalid args `totalSeconds` for command `watch_charge`: invalid value: integer `-1`, expected u64"},
      {"watch_charge", {{"sessionId", "s"}, {"videoId", "v"}, {"totalSeconds", 90}}, ""},
      {"write_document", {{"request", json::object()}, {"onProgress", "abc"}},
       "invalid channel value `abc`, expected a string in the `__CHANNEL__:ID` format"},
      {"write_document", {{"request", json::object()}, {"onProgress", 7}},
       "invalid args `onProgress` for command `write_document`: invalid type: integer, expected a string"},
      {"write_document", {{"request", json::object()}}, 
       "invalid args `onProgress` for command `write_document`: command write_document missing required key onProgress"},
      {"write_document", {{"request", json::object()}, {"onProgress", "__CHANNEL__:12"}}, ""},
      {"summarize_segments", {{"segments", json::array()}, {"previousSummary", nullptr}, {"source", nullptr}}, ""},
  };
  // An empty expected error means the payload must decode; otherwise the exact text is compared.
  for (const auto& c : cases) {
    auto result = decode(router, c.command, c.payload);
    if (c.error.empty())
      EXPECT_TRUE(result.ok()) << c.command << " " << c.payload.dump() << ": " << result.error();
    else {
      ASSERT_FALSE(result.ok()) << c.command << " " << c.payload.dump();
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(Router, FirstFailingParameterIsReported) {
  Router router = table();
  // sessionId is missing and videoId has the wrong type. Only sessionId is reported, because
  // parameters are checked in declaration order and decoding stops at the first failure.
  auto result = decode(router, "watch_charge", {{"videoId", 1}});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "invalid args `sessionId` for command `watch_charge`: command watch_charge missing required key sessionId");
}

TEST(Router, BytesPayloadIsRefusedForKeyedArguments) {
  Router router = table();
  // A bytes payload cannot supply named keys, so the first parameter, enabled, is the one
  // reported.
  auto result = decode(router, "set_microphone", json::object(), true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(),
            "invalid args `enabled` for command `set_microphone`: command set_microphone expected a value for key "
            "enabled but the IPC call used a bytes payload");
}

TEST(Router, DecodedValuesReachTheHandler) {
  Router router = table();
  // rate 0.1 is read back as a float, compared within float tolerance, and a null end yields an
  // empty optional.
  auto args = decode(router, "play_audio", {{"chunks", json::array()}, {"rate", 0.1}, {"end", nullptr}});
  ASSERT_TRUE(args.ok());
  EXPECT_FLOAT_EQ(args->f32("rate"), 0.1f);
  EXPECT_FALSE(args->opt_boolean("end").has_value());
  auto capture = decode(router, "start_capture", {{"source", "system"}, {"feature", "live_translate"}});
  ASSERT_TRUE(capture.ok());
  EXPECT_EQ(capture->opt_text("feature"), "live_translate");
}

// record_list hands each list element to the given check, whose own error text becomes the reason
// after the usual "invalid args" prefix.
TEST(Router, RecordParametersUseTheOwningCheck) {
  auto check = [](const json& v) -> Result<json> {
    if (!v.is_object() || !v.contains("pcm")) return fail("missing field `pcm`");
    return v;
  };
  Router router({sync_command("record_cmd", {record_list("chunks", check)}, ok_handler)});
  // The list holds one object carrying pcm, so the check passes; an empty object below fails it.
  EXPECT_TRUE(decode(router, "record_cmd", {{"chunks", {{{"pcm", "AA=="}}}}}).ok());
  auto bad = decode(router, "record_cmd", {{"chunks", {json::object()}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid args `chunks` for command `record_cmd`: missing field `pcm`");
}
