#include "src/sync/note_sync.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <future>

#include "shell/router.hpp"
#include "shell/runtime.hpp"
#include "src/account/account.hpp"
#include "tests/standins/backend.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/wait.hpp"

namespace quorvane::note_sync {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using standins::Backend;
using standins::Reply;

using test::run_task;

// Encodes in the URL-safe alphabet without padding. The encoded-length macro counts room for a
// terminating NUL, so the string is cut back to the characters actually written.
std::string b64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Builds a three-segment token whose first and last segments are fixed text, so only the middle
// one, the encoded payload, varies between cases.
std::string token_with(std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + b64url(payload) + ".c2ln"; }

// ---- the subject of a token ----------------------------------------------------------------------

TEST(Subject, Table) {
  // {"sub":"ab"} is 12 bytes: no padding; {"sub":"abcd"} is 14: two symbols of padding would follow.
  const std::string fourteen = R"({"sub":"abcd"})";
  // These size checks pin the remainders the padding cases rely on: 14 bytes leave 2 over and 13
  // leave 1, so the 13-byte encoding ends in a symbol that carries only 2 bits of data.
  ASSERT_EQ(fourteen.size() % 3, 2u);
  const std::string thirteen = R"({"sub":"abc"})";
  ASSERT_EQ(thirteen.size() % 3, 1u);
  // 13 bytes encode to 16 symbols for the first 12 bytes and 2 for the last byte, 18 in all.
  std::string clean = b64url(thirteen);
  // The last symbol of a 13-byte payload carries 4 unused bits; "R" and "Q" differ only there.
  std::string stray_bits = clean;
  // The payload's last byte is '}', whose low two bits are 01, so its final symbol encodes 010000,
  // which is 'Q'. Turning it into 'R' sets one unused bit, while the decoded bytes would stay the
  // same.
  stray_bits.back() = static_cast<char>(stray_bits.back() == 'Q' ? 'R' : stray_bits.back() + 1);

  // Each case pairs a token with the subject expected back, or nullopt where subject() must refuse
  // the token.
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> subject;
  };
  // In the "a length no byte count gives" row, "AAA" added to the 18 symbols makes 21, and 21 mod
  // 4 = 1 leaves a lone trailing symbol that no byte count encodes to.
  std::vector<Case> cases = {
      {"upper-case sub is lowered", token_with(R"({"sub":"0F8FAD5B-D9CB-469F-A165-70867728950E"})"),
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"full Unicode lower case", token_with(R"({"sub":"ĐÀO-İ"})"), "đào-i̇"},
      {"\"==\" padding removed", token_with(thirteen) + "==", "abc"},
      {"\"=\" padding removed", "h." + b64url(fourteen) + "=.s", "abcd"},
      {"no second dot: to the end", "h." + b64url(R"({"sub":"x"})"), "x"},
      {"one segment only", b64url(R"({"sub":"x"})"), std::nullopt},
      {"empty token", "", std::nullopt},
      {"standard alphabet's \"+\" refused", "h." + clean.substr(0, 4) + "+" + clean.substr(5) + ".s", std::nullopt},
      {"non-zero unused bits refused", "h." + stray_bits + ".s", std::nullopt},
      {"a length no byte count gives", "h." + clean + "AAA.s", std::nullopt},
      {"JSON followed by a NUL byte", token_with(thirteen + std::string(1, '\0')), std::nullopt},
      {"padding in the middle", "h." + clean.substr(0, 4) + "=" + clean.substr(4) + ".s", std::nullopt},
      {"not JSON", token_with("sub=abc"), std::nullopt},
      {"JSON but not an object", token_with(R"(["sub","abc"])"), std::nullopt},
      {"a text payload", token_with(R"("abc")"), std::nullopt},
      {"sub a number", token_with(R"({"sub":42})"), std::nullopt},
      {"sub null", token_with(R"({"sub":null})"), std::nullopt},
      {"no sub", token_with(R"({"email":"an@example.vn"})"), std::nullopt},
  };
  // The case name and the token go into every failure message, so a failing row can be found in
  // the table.
  for (const auto& c : cases) EXPECT_EQ(subject(c.token), c.subject) << c.name << ": " << c.token;
}

// ---- against the backend stand-in --------------------------------------------------------------

class NoteSyncTest : public ::testing::Test {
 protected:
  // SetUp signs in this account. Tests look up its stored notes and its user id by this address.
  static constexpr const char* kEmail = "an@example.vn";

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Each test gets its own keychain account, named from the test name and the process id, so a
    // session saved by another test or a parallel run is not read back.
    account::set_keychain_account(std::string("quorvane-sync-test-") + info->name() + "-" + std::to_string(::getpid()));
    for (const char* var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      ::unsetenv(var);
    backend_.use_in_environment();
    // Clearing before saving means each test starts from exactly the session that sign_in stores.
    account::clear_session();
    sign_in(kEmail);
  }
  void TearDown() override {
    account::clear_session();
    // Restores the default keychain account so later code does not keep using the per-test one.
    account::set_keychain_account(account::kKeychainAccount);
  }
  void sign_in(const std::string& email) {
    auto issued = backend_.issue_session(email, account::now_seconds() + 3600);
    ASSERT_TRUE(account::save_session({issued.access_token, issued.refresh_token, issued.expires_at, issued.email}).ok());
  }
  // Counts recorded data requests, those under /rest/v1/, and leaves out auth, function and
  // realtime traffic. Tests compare counts taken before and after a call to prove nothing was
  // sent.
  std::size_t requests() const {
    std::size_t n = 0;
    for (const auto& x : backend_.exchanges()) n += x.path.starts_with("/rest/v1/");
    return n;
  }

  Backend backend_;
};

using Call = std::function<Task<Result<json>>()>;

// Flattens a result into one comparable text: "value " plus the JSON dump, or "error " plus the
// error. For example, a 200 with an empty body reads as "value null".
std::string outcome(const Result<json>& r) { return r ? "value " + r->dump() : "error " + r.error(); }

TEST_F(NoteSyncTest, StatusesAndRefusalsTable) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Command {
    const char* name;
    std::string path;
    Call call;
    std::string empty_answer;  // of a 200 with an empty body
  };
  // Each command is listed with the request path it must hit. A 200 with an empty body reads as
  // null for the RPCs but as an empty list for share_links.
  std::vector<Command> commands = {
      {"sync_pull", "/rest/v1/rpc/pull_notes", [] { return sync_pull(0, 100); }, "value null"},
      {"sync_push", "/rest/v1/rpc/push_note", [id] { return sync_push(id, 0, json{{"id", id}}, std::nullopt); }, "value null"},
      {"sync_usage", "/rest/v1/rpc/note_sync_usage", [] { return sync_usage(); }, "value null"},
      {"share_call", "/rest/v1/rpc/get_share", [] { return share_call("get_share", json{{"p_token", "t"}}); }, "value null"},
      {"share_links", "/rest/v1/note_shares", [id] { return share_links(id); }, "value []"},
  };
  struct Status {
    unsigned code;
    std::string body;
    std::function<std::string(const Command&)> expected;
  };
  // Statuses to script: 401 maps to signed_out whatever the body says, while 409 and 500 both map
  // to unavailable.
  std::vector<Status> statuses = {
      {200, "", [](const Command& c) { return c.empty_answer; }},
      {401, R"({"message":"JWT expired"})", [](const Command&) { return std::string("error signed_out"); }},
      {409, R"({"code":"23505"})", [](const Command&) { return std::string("error unavailable"); }},
      {500, R"({"error":"quota"})", [](const Command&) { return std::string("error unavailable"); }},
  };
  for (const auto& c : commands) {
    for (const auto& s : statuses) {
      backend_.queue_reply(c.path, Reply::text(s.code, "application/json", s.body));
      std::size_t before = backend_.count(c.path);
      EXPECT_EQ(outcome(run_task(c.call())), s.expected(c)) << c.name << " answered " << s.code;
      // One recorded exchange per call shows that the command neither retried nor skipped the
      // request, whatever the status.
      EXPECT_EQ(backend_.count(c.path), before + 1) << c.name << " sends exactly one request";
    }
  }

  // Refused before any request.
  std::vector<std::pair<std::string, Call>> refused = {
      {"share_call Create_share", [] { return share_call("Create_share", json::object()); }},
      {"share_call COPY_SHARE", [] { return share_call("COPY_SHARE", json::object()); }},
      {"share_call push_note", [] { return share_call("push_note", json::object()); }},
      {"share_call get_share with a space", [] { return share_call("get_share ", json::object()); }},
      {"share_links 35 characters", [id] { return share_links(id.substr(1)); }},
      {"share_links with g", [id] { return share_links("g" + id.substr(1)); }},
      {"share_links with a space", [id] { return share_links(" " + id.substr(1)); }},
  };
  // Each entry must fail with unavailable before anything is sent. The entries are a function name
  // outside the share functions, a name differing only in case or a trailing space, or a note id
  // that is too short or holds a non-hex character or a space.
  std::size_t before = requests();
  for (const auto& [name, call] : refused) EXPECT_EQ(outcome(run_task(call())), "error unavailable") << name;
  EXPECT_EQ(requests(), before) << "a refused call sent a request";

  // An upper-case id goes out as given, with the headers every call carries.
  std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The upper-case id is accepted and put into the query unchanged, unlike subject(), which lowers
  // the subject.
  EXPECT_EQ(outcome(run_task(share_links(upper))), "value []");
  // back() takes the latest exchange on this path, the one just sent.
  auto seen = backend_.exchanges("/rest/v1/note_shares").back();
  EXPECT_EQ(seen.target, "/rest/v1/note_shares?note_id=eq." + upper +
                             "&revoked_at=is.null&select=token,parts,views,expires_at,created_at&order=created_at.desc");
  EXPECT_EQ(seen.header("apikey"), Backend::kAnonKey);
  // The bearer token must be the access token of the session that sign_in saved.
  EXPECT_EQ(seen.header("authorization"), "Bearer " + account::load_session()->access_token);

  // No body and "deleted": the request says so in both members.
  ASSERT_TRUE(run_task(sync_push(id, 4, json(nullptr), "deleted")));
  // A null body with the "deleted" marker goes out as p_body null and p_deleted "deleted",
  // alongside a fixed p_device member.
  json pushed = backend_.exchanges("/rest/v1/rpc/push_note").back().json_body();
  EXPECT_EQ(pushed, (json{{"p_note", id}, {"p_base_rev", 4}, {"p_body", nullptr}, {"p_deleted", "deleted"},
                          {"p_device", "desktop"}}));

  // Signed out: the token's error, and nothing sent.
  account::clear_session();
  before = requests();
  EXPECT_EQ(outcome(run_task(sync_pull(0, 100))), "error signed_out");
  // Without a session, sync_user and sync_realtime return plain null rather than an error.
  EXPECT_EQ(run_task(sync_user()), json(nullptr));
  EXPECT_EQ(run_task(sync_realtime()), json(nullptr));
  EXPECT_EQ(requests(), before);
}

TEST_F(NoteSyncTest, RouterRefusesMissingAndIllTypedArguments) {
  // Router::decode checks a call's payload against the command's expected arguments without
  // running the command. In each case, accepted says whether the payload should pass.
  shell::Router router(commands());
  struct Case {
    const char* command;
    json args;
    bool accepted;
  };
  // The rows cover these rules. body and deleted may be absent or null, but deleted may not be
  // true. baseRev must be a whole number. sync_pull needs limit and accepts a negative after.
  // share_call needs a text function and args.
  std::vector<Case> cases = {
      {"sync_push", json{{"noteId", "n"}, {"baseRev", 3}}, true},  // body and deleted absent
      {"sync_push", json{{"noteId", "n"}, {"baseRev", 3}, {"body", nullptr}, {"deleted", nullptr}}, true},
      {"sync_push", json{{"noteId", "n"}, {"baseRev", "3"}}, false},
      {"sync_push", json{{"noteId", "n"}, {"baseRev", 1.5}}, false},
      {"sync_push", json{{"baseRev", 3}}, false},
      {"sync_push", json{{"noteId", "n"}, {"baseRev", 3}, {"deleted", true}}, false},
      {"sync_pull", json{{"after", 0}}, false},
      {"sync_pull", json{{"after", -1}, {"limit", 100}}, true},
      {"share_call", json{{"function", "get_share"}}, false},
      {"share_call", json{{"function", 7}, {"args", json::object()}}, false},
      {"share_links", json{{"noteId", nullptr}}, false},
  };
  for (const auto& c : cases) {
    shell::Call call;
    call.command = c.command;
    call.payload = c.args;
    const shell::Command* command = router.find(c.command);
    // Every command named must be registered, so a missing one fails here instead of passing as
    // refused.
    ASSERT_NE(command, nullptr) << c.command;
    EXPECT_EQ(shell::Router::decode(*command, call).ok(), c.accepted) << c.command << " " << c.args.dump();
  }
}

TEST_F(NoteSyncTest, ConflictsCarryTheStoredBodyExceptForTombstones) {
  const std::string id = "7b0e4c52-3f4a-4d1e-9a54-1c2b3d4e5f60";
  json first = {{"format", "quorvane.note/1"}, {"id", id}, {"title", "Họp tuần"}, {"editedAt", "2024-05-01T08:00:00.000Z"},
                {"lines", json::array()}, {"chat", json::array()}};
  // A first push with base revision 0 creates revision 1.
  EXPECT_EQ(outcome(run_task(sync_push(id, 0, first, std::nullopt))), R"(value {"rev":1})");
  json second = first;
  second["title"] = "Họp tuần (sửa)";
  // A second push still based on revision 0 is stale.
  auto stale = run_task(sync_push(id, 0, second, std::nullopt));
  ASSERT_TRUE(stale) << stale.error();
  // The conflict comes back as a value, not an error, and carries the stored revision and body.
  EXPECT_EQ(*stale, (json{{"conflict", true}, {"rev", 1}, {"body", first}}));
  EXPECT_EQ(backend_.stored_note(kEmail, id)->body["title"], "Họp tuần") << "a stale push replaced the stored record";

  // A tombstone push from the current revision 1 succeeds and moves the note to revision 2.
  EXPECT_EQ(outcome(run_task(sync_push(id, 1, json(nullptr), "deleted"))), R"(value {"rev":2})");
  // A push still based on revision 1 now conflicts. The stored record is a tombstone, so the
  // answer has no body member.
  EXPECT_EQ(outcome(run_task(sync_push(id, 1, second, std::nullopt))), R"(value {"conflict":true,"rev":2})");

  // The pulled rows, and the cursor they move.
  auto rows = run_task(sync_pull(0, 100));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  // seq is taken from the row itself, since only its presence matters here. The tombstone's body
  // is null.
  EXPECT_EQ((*rows)[0], (json{{"note_id", id}, {"rev", 2}, {"seq", (*rows)[0]["seq"]}, {"deleted", "deleted"}, {"body", nullptr}}));
  // Pulling after the row's seq returns nothing, so seq works as the pull cursor.
  EXPECT_EQ(outcome(run_task(sync_pull((*rows)[0]["seq"].get<std::int64_t>(), 100))), "value []");

  // Too large for the account: refused inside the answer.
  backend_.set_sync_limits({.max_body_bytes = 64});
  // With a 64-byte limit the first body is too big. The refusal comes back as a value with an
  // error member, not as a failed result.
  EXPECT_EQ(outcome(run_task(sync_push(id, 2, first, std::nullopt))), R"(value {"error":"too_large"})");
}

TEST_F(NoteSyncTest, SharedNoteIsCopiedIntoTheCopiersAccount) {
  const std::string id = "7b0e4c52-3f4a-4d1e-9a54-1c2b3d4e5f61";
  json snapshot = {{"format", "quorvane.note/1"}, {"id", id}, {"title", "Kế hoạch quý"}, {"origin", "desktop"},
                   {"lines", json::array()}, {"chat", json::array()}};
  auto made = run_task(share_call("create_share", json{{"p_note", id}, {"p_parts", {"summary"}}, {"p_snapshot", snapshot},
                                                   {"p_expires_at", nullptr}}));
  ASSERT_TRUE(made) << made.error();
  std::string token = (*made)["token"];
  // create_share answers with a token of 22 characters, all from the URL-safe alphabet.
  EXPECT_EQ(token.size(), 22u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"), std::string::npos);
  auto links = run_task(share_links(id));
  ASSERT_TRUE(links) << links.error();
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0]["token"], token);
  EXPECT_EQ((*links)[0]["parts"], json({"summary"}));

  // The test switches to a second account. The copy belongs to that account, which starts with no
  // notes.
  sign_in("ban@example.vn");
  auto copied = run_task(share_call("copy_share", json{{"p_token", token}}));
  ASSERT_TRUE(copied) << copied.error();
  std::string new_id = (*copied)["note_id"];
  EXPECT_NE(new_id, id);
  auto rows = run_task(sync_pull(0, 100));
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["note_id"], new_id);
  EXPECT_EQ((*rows)[0]["body"]["title"], "Kế hoạch quý");
  // The copy's body keeps the title, but it is marked as shared and renumbered to its new id.
  EXPECT_EQ((*rows)[0]["body"]["origin"], "shared");
  EXPECT_EQ((*rows)[0]["body"]["id"], new_id);

  // An unknown token and an expired one both come back as a not_found value rather than an error.
  EXPECT_EQ(outcome(run_task(share_call("copy_share", json{{"p_token", "AAAAAAAAAAAAAAAAAAAAAA"}}))), R"(value {"error":"not_found"})");
  backend_.expire_share(token);
  EXPECT_EQ(outcome(run_task(share_call("copy_share", json{{"p_token", token}}))), R"(value {"error":"not_found"})");
}

TEST_F(NoteSyncTest, HeldPullAnswersOnlyWhenReleased) {
  // One stored note gives the released pull a row to return.
  backend_.seed_notes(kEmail, {json{{"id", "7b0e4c52-3f4a-4d1e-9a54-1c2b3d4e5f65"}, {"title", "Đã có"}}});
  backend_.hold_pulls(true);
  // The pull runs on its own thread because it blocks until it is released.
  auto pulled = std::async(std::launch::async, [] { return run_task(sync_pull(0, 100)); });
  ASSERT_TRUE(test::eventually([&] { return backend_.held_pulls() == 1; }));
  // A zero wait proves the held pull has not answered yet.
  EXPECT_EQ(pulled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  backend_.release_pull();
  auto rows = pulled.get();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["body"]["title"], "Đã có");
  EXPECT_TRUE(test::eventually([&] { return backend_.held_pulls() == 0; }));
}

// ---- realtime ------------------------------------------------------------------------------------

// A plain websocket client of the realtime channel; every read waits at most the test deadline.
class Socket {
 public:
  explicit Socket(const std::string& base_url, const std::string& apikey = Backend::kAnonKey) : ws_(io_) {
    std::string port = base_url.substr(base_url.rfind(':') + 1);
    tcp::endpoint at(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port)));
    ws_.next_layer().connect(at);
    // A receive timeout on the raw socket makes a read that gets no message fail after the test
    // deadline instead of hanging. The deadline's count fills the seconds field.
    timeval limit{static_cast<time_t>(test::kDeadline.count()), 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ws_.handshake("127.0.0.1:" + port, "/realtime/v1/websocket?apikey=" + apikey + "&vsn=1.0.0");
  }
  void send(const json& message) { ws_.write(asio::buffer(message.dump())); }
  // Blocks for one whole websocket message and parses it as JSON; parse throws on any other text.
  json read() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The next message that is not a "system" notice.
  json read_reply() {
    for (;;) {
      json m = read();
      if (m["event"] != "system") return m;
    }
  }
  // Sends a channel join with a single postgres_changes binding that covers every event on
  // note_sync rows of one user id. The access token goes in the payload, and the method returns
  // the first non-system reply. ref lets repeated joins on one socket be told apart.
  json join(const std::string& token, const std::string& user, const std::string& ref = "1") {
    json binding = {{"event", "*"}, {"schema", "public"}, {"table", "note_sync"}, {"filter", "user_id=eq." + user}};
    send(json{{"topic", "realtime:note-sync"}, {"event", "phx_join"}, {"ref", ref}, {"join_ref", ref},
              {"payload", {{"config", {{"broadcast", {{"self", false}}}, {"presence", {{"key", ""}}}, {"private", false},
                                       {"postgres_changes", json::array({binding})}}},
                           {"access_token", token}}}});
    return read_reply();
  }
  json heartbeat(const std::string& ref) {
    // A heartbeat goes to the "phoenix" topic, and its reply is read like any other answer.
    send(json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", ref}});
    return read_reply();
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
};

TEST_F(NoteSyncTest, RealtimeNoticeReachesOnlyTheUsersJoinedSockets) {
  // sync_realtime hands out what a client needs to join: the base URL, the anonymous key, the user
  // id and the access token.
  json connection = run_task(sync_realtime());
  ASSERT_TRUE(connection.is_object()) << connection.dump();
  EXPECT_EQ(connection["url"], backend_.base_url());
  EXPECT_EQ(connection["anon"], Backend::kAnonKey);
  std::string user = connection["user"];
  EXPECT_EQ(user, backend_.user_id(kEmail));
  EXPECT_EQ(run_task(sync_user()), json(user));
  std::string token = connection["token"];

  // A second account's session is used to join a third socket for another user. The idle socket
  // connects but never joins.
  auto other = backend_.issue_session("ban@example.vn", account::now_seconds() + 3600);
  Socket mine(backend_.base_url()), idle(backend_.base_url()), theirs(backend_.base_url());
  json joined = mine.join(token, user);
  EXPECT_EQ(joined["event"], "phx_reply");
  EXPECT_EQ(joined["payload"]["status"], "ok");
  EXPECT_EQ(joined["ref"], "1");
  EXPECT_EQ(theirs.join(other.access_token, backend_.user_id("ban@example.vn"))["payload"]["status"], "ok");

  // phone_push stores a change for the first account as if it came from another device, and that
  // raises a notice.
  backend_.phone_push(kEmail, "7b0e4c52-3f4a-4d1e-9a54-1c2b3d4e5f62", json{{"title", "Từ điện thoại"}});
  json notice = mine.read_reply();
  EXPECT_EQ(notice["event"], "postgres_changes");
  EXPECT_EQ(notice["topic"], "realtime:note-sync");
  EXPECT_EQ(notice["payload"]["data"]["table"], "note_sync");
  EXPECT_EQ(notice["payload"]["data"]["record"]["note_id"], "7b0e4c52-3f4a-4d1e-9a54-1c2b3d4e5f62");
  EXPECT_EQ(notice["payload"]["data"]["record"]["user_id"], user);
  // Notices of one change are queued for every socket at once: a heartbeat answered first proves
  // that none was queued for the others.
  EXPECT_EQ(theirs.heartbeat("9")["event"], "phx_reply");
  // The idle socket, which never joined, is checked the same way.
  EXPECT_EQ(idle.heartbeat("9")["event"], "phx_reply");
  // mine already read its one notice above, so a heartbeat reply coming next shows that no
  // duplicate was queued.
  EXPECT_EQ(mine.heartbeat("10")["event"], "phx_reply") << "a second notice for one change";

  // A push through the command is announced the same way.
  ASSERT_TRUE(run_task(sync_push("7b0e4c52-3f4a-4d1e-9a54-1c2b3d4e5f63", 0, json{{"title", "x"}}, std::nullopt)));
  EXPECT_EQ(mine.read_reply()["payload"]["data"]["record"]["note_id"], "7b0e4c52-3f4a-4d1e-9a54-1c2b3d4e5f63");
}

TEST_F(NoteSyncTest, RealtimeRefusesJoinsItMustNotServe) {
  std::string token = run_task(sync_realtime())["token"];
  std::string user = backend_.user_id(kEmail);
  Socket socket(backend_.base_url());
  // Joining with one user's token for another user's id is refused.
  json other_user = socket.join(token, backend_.user_id("ban@example.vn"));
  EXPECT_EQ(other_user["payload"]["status"], "error") << other_user.dump();
  // An unknown token is refused too. Each join uses a fresh ref so that replies match their joins.
  EXPECT_EQ(socket.join("not-a-token", user, "2")["payload"]["status"], "error");
  backend_.refuse_joins(true);
  EXPECT_EQ(socket.join(token, user, "3")["payload"]["status"], "error");
  backend_.refuse_joins(false);
  EXPECT_EQ(socket.join(token, user, "4")["payload"]["status"], "ok");

  // A refused join hears no notices; a closed channel neither.
  backend_.realtime_fault("phx_close");
  EXPECT_EQ(socket.read_reply()["event"], "phx_close");
  backend_.phone_push(kEmail, "7b0e4c52-3f4a-4d1e-9a54-1c2b3d4e5f64", json{{"title", "x"}});
  // The heartbeat reply arrives next, which shows the change pushed after the close produced no
  // notice.
  EXPECT_EQ(socket.heartbeat("5")["event"], "phx_reply");
  // The three refused joins above are counted on the first recorded realtime socket.
  EXPECT_EQ(backend_.realtime_sockets().at(0).joins_refused, 3u);

  EXPECT_THROW(Socket(backend_.base_url(), "wrong-key"), std::exception);
}

}  // namespace
}  // namespace quorvane::note_sync
