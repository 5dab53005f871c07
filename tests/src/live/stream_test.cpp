// The stream of a live listening session: what the service's odd messages do to the lines the
// bridge's poller gets, through whole sessions against the TLS speech stand-in and the backend
// stand-in; and the wait of the sender and the receiver, which must never drop what a channel
// handed over in the same moment as its timer went off.
#include "src/live/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <sstream>

#include "src/live/connect.hpp"
#include "src/live/session.hpp"
#include "tests/standins/speech_service.hpp"
#include "tests/support/live_session_fixture.hpp"
#include "tests/support/sound_source.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::live_hear {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using browser_bridge::Site;
using standins::SpeechService;
using test::eventually;
using namespace std::chrono_literals;
using Cue = SpeechService::Cue;

// ---- the wait on a channel against a timer ------------------------------------------------------

TEST(NextOrTurn, KeepsWhatTheChannelHandedOver) {
  using IntChannel = asio::experimental::channel<void(error_code, int)>;
  enum class Setup {
    handed_over_as_the_turn_came,  // the value is handed over after the turn's end was queued
    waiting_in_the_channel,
    turn_only,
    channel_closed,
  };
  struct Row {
    const char* name;
    Setup setup;
    std::optional<int> value;
    bool error;
  };
  const Row rows[] = {
      {"value and turn together", Setup::handed_over_as_the_turn_came, 42, false},
      {"value already there", Setup::waiting_in_the_channel, 42, false},
      {"turn alone", Setup::turn_only, std::nullopt, false},
      {"channel closed", Setup::channel_closed, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    asio::io_context io;
    IntChannel channel(io, 1);
    const auto now = asio::steady_timer::clock_type::now();
    // Both timers have expired before the loop runs, so one pass of the loop queues both ends, the
    // earlier first: the sender hands the value over right after the turn's end was queued and
    // before it ran, the moment a race between the two would drop the value.
    asio::steady_timer sender(io, now - 2h);
    asio::steady_timer turn(io, row.setup == Setup::turn_only || row.setup == Setup::handed_over_as_the_turn_came
                                    ? now - 1h
                                    : now + 1h);
    if (row.setup == Setup::waiting_in_the_channel) {
      ASSERT_TRUE(channel.try_send(error_code{}, 42));
    }
    if (row.setup == Setup::channel_closed) channel.close();
    std::optional<Next<int>> got;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          if (row.setup == Setup::handed_over_as_the_turn_came)
            sender.async_wait([&](error_code) { EXPECT_TRUE(channel.try_send(error_code{}, 42)); });
          got = co_await next_or_turn<int>(channel, turn);
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, row.value);
    EXPECT_EQ(static_cast<bool>(got->error), row.error) << got->error.message();
    // Nothing is left behind for a later wait either: the value was taken exactly once.
    EXPECT_FALSE(channel.try_receive([](error_code, int) {}));
  }
}

// ---- the service's odd messages, through whole sessions -------------------------------------------

class StreamInput : public test_support::LiveSessionFixture {};

json final_token(json fields) {
  fields["is_final"] = true;
  return fields;
}

TEST_F(StreamInput, OddServiceMessages) {
  HearSettings quick;
  quick.finish_wait = 5000ms;
  quick.max_message = 4096;
  set_hear_settings(quick);

  // The word and its translation every row ends with; what comes before them is the row's.
  const json word = json{{"tokens", json::array({final_token({{"text", "你好"}, {"start_ms", 100}, {"end_ms", 500},
                                                                {"language", "zh"}, {"speaker", "1"}})})}};
  const json translation =
      json{{"tokens", json::array({final_token({{"text", "Xin chào."}, {"translation_status", "translation"}})})}};
  auto text = [](std::size_t at, std::string bytes) { return Cue{at, json(), std::move(bytes), false}; };
  auto binary = [](std::size_t at, std::string bytes) { return Cue{at, json(), std::move(bytes), true}; };
  // A word the service would have given, had the message been readable.
  const std::string stray = R"({"tokens":[{"text":"错","is_final":true,"start_ms":50,"end_ms":90}]})";
  const json heard_word = json::array({"你好", 30100.0, 30500.0, "1", "zh", 0});
  const json heard_line = json{{"start", 30.1}, {"end", 30.5}, {"source", "你好"}, {"translation", "Xin chào."}};

  struct Row {
    const char* name;
    std::vector<Cue> before;        // sent ahead of the word and its translation
    std::optional<json> word;       // in place of the common word
    json words;                     // what the poller gets
    json lines;
    std::string error_start;        // empty: no error
  };
  const std::string oversized = R"({"tokens":[{"text":")" + std::string(5000, 'x') + R"(","is_final":true}]})";
  const Row rows[] = {
      {"binary message", {binary(200, stray)}, std::nullopt, json::array({heard_word}), json::array({heard_line}), ""},
      {"text that is not JSON", {text(200, R"({"tokens":[{"text":"错")"), text(250, "finished")},
       std::nullopt, json::array({heard_word}), json::array({heard_line}), ""},
      {"JSON that is not an object", {text(200, R"([{"text":"错","is_final":true}])"), text(250, "true")},
       std::nullopt, json::array({heard_word}), json::array({heard_line}), ""},
      {"tokens that are not a list", {Cue{200, json{{"tokens", "错"}}}, Cue{250, json{{"tokens", {{"text", "错"}}}}}},
       std::nullopt, json::array({heard_word}), json::array({heard_line}), ""},
      {"ill-typed token fields",
       {},
       json{{"tokens", json::array({
                           // times not numbers: 0; speaker and language kept as given
                           final_token({{"text", "你"}, {"start_ms", "100"}, {"end_ms", nullptr},
                                        {"speaker", 2}, {"language", false}}),
                           7,                                              // not a token at all
                           final_token({{"text", 5}}),                     // no text: no word
                           {{"text", "错"}, {"is_final", "true"}, {"start_ms", 10}},  // not final: interim
                           final_token({{"text", "好"}, {"start_ms", 200}, {"end_ms", 500}, {"extra", {1, 2}}}),
                       })}},
       json::array({json::array({"你", 30000.0, 30000.0, 2, false, 0}),
                    json::array({"好", 30200.0, 30500.0, nullptr, nullptr, 0})}),
       json::array({json{{"start", 30.0}, {"end", 30.5}, {"source", "你好"}, {"translation", "Xin chào."}}}), ""},
      {"oversized text message", {text(200, oversized)}, std::nullopt, nullptr, nullptr, "receive: "},
      {"oversized binary message", {binary(200, std::string(5000, 'b'))}, std::nullopt, nullptr, nullptr, "receive: "},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpeechService::Plan plan;
    std::vector<Cue> cues = row.before;
    cues.push_back(Cue{400, row.word.value_or(word)});
    cues.push_back(Cue{600, translation});
    plan.cues = cues;
    speech_.set_plan(plan);
    sound_.queue({});
    forget_addresses();
    const std::size_t released_before = released();

    ::testing::internal::CaptureStderr();
    auto started = start(Site::douyin, "7300000000000000002", {"https://v.example/clip.mp4"}, 30, 2);
    ASSERT_TRUE(started.ok()) << started.error();
    const std::string id = (*started)["session"];
    track(id);
    auto polled = poll_until_done(id);
    std::istringstream stderr_text(::testing::internal::GetCapturedStderr());
    std::vector<std::string> complaints;
    for (std::string line; std::getline(stderr_text, line);)
      if (line.find("live hearing " + id) != std::string::npos) complaints.push_back(line);

    if (row.error_start.empty()) {
      EXPECT_EQ(polled.last["error"], nullptr);
      EXPECT_EQ(polled.words, row.words);
      EXPECT_EQ(polled.lines, row.lines);
      EXPECT_DOUBLE_EQ(polled.last["heard_to"].get<double>(), 32.0);
      EXPECT_TRUE(complaints.empty()) << complaints[0];
    } else {
      ASSERT_TRUE(polled.last["error"].is_string()) << polled.last;
      const std::string error = polled.last["error"];
      EXPECT_EQ(error.rfind(row.error_start, 0), 0u) << error;
      ASSERT_EQ(complaints.size(), 1u);
      EXPECT_EQ(complaints[0], "[quorvane] live hearing " + id + ": " + error);
      // Nothing of the word that would have come after the message.
      EXPECT_TRUE(polled.lines.empty()) << polled.lines;
    }
    EXPECT_TRUE(polled.last["timing"].contains("total_ms")) << polled.last["timing"];
    // The grant goes back once, however the stream ended.
    EXPECT_TRUE(eventually([&] { return released() == released_before + 1; }));
    EXPECT_TRUE(speech_.wait_for([](auto& s) { return !s.empty() && s.back().gone; }, 30s));
    EXPECT_EQ(released(), released_before + 1);
  }
}

}  // namespace
}  // namespace quorvane::live_hear
