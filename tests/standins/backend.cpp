/*
 * Runs an in-process HTTP and websocket server that stands in for the hosted backend during tests.
 * serve reads each request on a connection and records it as an Exchange. It then answers with a
 * reply queued for that path, or else with handle, which routes auth, function and data requests
 * to handlers over the shared State. answer writes the reply and can stall, chunk, cut, hang or
 * drop it. All State is guarded by the mutex m, and changed is notified after updates so waiters
 * such as wait_for_count wake. The public Backend methods lock m to script or read that state.
 */
#include "tests/standins/backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <mutex>
#include <set>
#include <thread>
#include "tests/standins/backend_state.hpp"

namespace quorvane::standins {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// serve lowers header names when recording, so name must be lower-case. An absent header reads as
// empty text.
std::string Exchange::header(const std::string& name) const {
  auto found = headers.find(name);
  return found == headers.end() ? std::string() : found->second;
}

// Parses without exceptions, so a body that is not JSON, an empty one included, reads as null.
json Exchange::json_body() const {
  json value = json::parse(body, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

Reply Reply::json_body(unsigned status, const json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

Reply Reply::text(unsigned status, std::string content_type, std::string body) {
  Reply reply;
  reply.status = status;
  reply.content_type = std::move(content_type);
  reply.body = std::move(body);
  return reply;
}

// The pieces are later written as separate chunks. The status is left at its default.
Reply Reply::event_stream(std::vector<std::string> pieces) {
  Reply reply;
  reply.content_type = "text/event-stream; charset=utf-8";
  reply.pieces = std::move(pieces);
  return reply;
}

// Formats server-sent events: each JSON event becomes one "data:" line followed by a blank line,
// and done appends the "[DONE]" terminator event.
std::string sse_events(const std::vector<json>& events, bool done) {
  std::string out;
  for (const auto& event : events) out += "data: " + event.dump() + "\n\n";
  if (done) out += "data: [DONE]\n\n";
  return out;
}

// Cuts bytes into pieces of size bytes, with the last piece possibly shorter: 10 bytes at size 4
// give pieces of 4, 4 and 2. An empty input gives no pieces.
std::vector<std::string> split_every(std::string_view bytes, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += size) pieces.emplace_back(bytes.substr(at, size));
  return pieces;
}

// QUORVANE_SOURCE_ROOT is a preprocessor definition, so fixtures are read from the source tree.
std::string ai_fixture_dir() { return std::string(QUORVANE_SOURCE_ROOT) + "/tests/standins/ai"; }

// Loads the named fixture. A missing file, invalid JSON, or a fixture that ai_reply rejects is
// reported as a runtime_error that names the path.
Reply ai_fixture(std::string_view name) {
  std::string path = ai_fixture_dir() + "/" + std::string(name) + ".json";
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("no AI fixture " + path);
  std::stringstream text;
  text << in.rdbuf();
  json fixture = json::parse(text.str(), nullptr, false);
  if (fixture.is_discarded()) throw std::runtime_error("AI fixture " + path + " is no JSON");
  try {
    return ai_reply(fixture);
  } catch (const std::exception& e) {
    throw std::runtime_error("AI fixture " + path + ": " + e.what());
  }
}

// Turns one fixture object into a Reply. It takes the body from at most one body member and sets
// the status and content type. It may truncate at a marker, and it splits the bytes into chunks
// whenever streaming, cutting, hanging, pacing or an explicit piece size asks for it.
Reply ai_reply(const json& f) {
  if (!f.is_object()) throw std::runtime_error("a fixture is a JSON object");
  static const std::set<std::string> known = {"about", "status", "content_type", "content", "finish_reason", "body",
                                              "raw", "events", "sse", "piece_bytes", "cut_before", "cut_offset",
                                              "stall_ms", "gap_ms", "hang"};
  // Unknown members are refused, so a misspelt option fails instead of being ignored.
  for (auto& [key, value] : f.items())
    if (!known.count(key)) throw std::runtime_error("unknown fixture member \"" + key + "\"");
  int bodies = f.contains("content") + f.contains("body") + f.contains("raw") + f.contains("events") + f.contains("sse");
  if (bodies > 1) throw std::runtime_error("a fixture has one of content, body, raw, events, sse");
  // text_of and millis check a member's type and throw with the member's name. millis treats an
  // absent member as no delay.
  auto text_of = [&](const char* key) {
    if (!f[key].is_string()) throw std::runtime_error(std::string(key) + " must be a text");
    return f[key].get<std::string>();
  };
  auto millis = [&](const char* key) {
    if (!f.contains(key)) return std::chrono::milliseconds(0);
    if (!f[key].is_number_unsigned()) throw std::runtime_error(std::string(key) + " must be a whole number");
    return std::chrono::milliseconds(f[key].get<std::uint64_t>());
  };

  Reply reply;
  // Without a status member the reply is 200.
  reply.status = f.contains("status") ? f["status"].get<unsigned>() : 200;
  std::string bytes;
  bool stream = false;
  // content builds an answer object with content and an optional finish_reason. body is sent as
  // given, raw as plain text, events each as one data line (a string as is, anything else dumped),
  // and sse verbatim.
  if (f.contains("content")) {
    json body = {{"content", f["content"]}};
    if (f.contains("finish_reason")) body["finish_reason"] = f["finish_reason"];
    bytes = body.dump();
  } else if (f.contains("body")) {
    bytes = f["body"].dump();
  } else if (f.contains("raw")) {
    bytes = text_of("raw");
    reply.content_type = "text/plain; charset=utf-8";
  } else if (f.contains("events")) {
    if (!f["events"].is_array()) throw std::runtime_error("events must be a list");
    for (const auto& event : f["events"])
      bytes += "data: " + (event.is_string() ? event.get<std::string>() : event.dump()) + "\n\n";
    stream = true;
  } else if (f.contains("sse")) {
    bytes = text_of("sse");
    stream = true;
  } else {
    // With no body member, an error status still gets a small JSON error body, while a success
    // gets an empty body.
    bytes = reply.status >= 300 ? json{{"error", "standin_status"}}.dump() : "";
  }
  if (stream) reply.content_type = "text/event-stream";
  // An explicit content_type overrides the one chosen above.
  if (f.contains("content_type")) reply.content_type = text_of("content_type");

  // cut_before keeps the bytes up to the first occurrence of the marker plus cut_offset, and never
  // more than the whole body. With body "abcdef", marker "cd" and offset 1, the reply sends "abc"
  // and then closes the connection.
  if (f.contains("cut_before")) {
    std::string mark = text_of("cut_before");
    auto at = bytes.find(mark);
    if (at == std::string::npos) throw std::runtime_error("cut_before \"" + mark + "\" is not in the body");
    std::size_t offset = f.contains("cut_offset") ? f["cut_offset"].get<std::size_t>() : 0;
    bytes.resize(std::min(bytes.size(), at + offset));
    reply.cut = true;
  }
  reply.hang = f.value("hang", false);
  reply.stall = millis("stall_ms");
  reply.gap = millis("gap_ms");
  // Any streamed, cut, hanging or paced reply is sent in chunks, 16 bytes each by default.
  if (stream || reply.cut || reply.hang || f.contains("piece_bytes") || reply.gap.count() > 0) {
    std::size_t size = f.contains("piece_bytes") ? f["piece_bytes"].get<std::size_t>() : 16;
    if (size == 0) throw std::runtime_error("piece_bytes must be above 0");
    reply.pieces = split_every(bytes, size);
    // An empty piece sends nothing but keeps the chunked form, so a cut or a hang still applies.
    if (reply.pieces.empty()) reply.pieces = {""};
  } else {
    // Everything else goes out as one plain body.
    reply.body = std::move(bytes);
  }
  return reply;
}


namespace {

// Wall-clock seconds since the epoch, used whenever no fixed time has been set.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The 401 answer for a missing or unknown bearer token.
Reply unauthorized() { return Reply::json_body(401, json{{"code", 401}, {"message", "Invalid JWT"}}); }

}  // namespace

// Encodes in the URL-safe alphabet without padding, trimming the room the length macro keeps for a
// terminating NUL.
std::string base64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Derives a user id from the SHA-256 of a fixed prefix plus the address. It then sets the version
// and variant bits so that the first 16 bytes read as a version-4 UUID.
std::string user_uuid(const std::string& email) {
  // Stable across runs: the same address is the same account in every stand-in.
  unsigned char digest[crypto_hash_sha256_BYTES];
  std::string salted = "quorvane-standin-user:" + email;
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(salted.data()), salted.size());
  // Byte 6 keeps its low nibble under version 4, and byte 8 keeps its low six bits under the
  // variant bits 10.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// A time set through set_now overrides the clock, so token expiries can be tested without waiting.
std::uint64_t Backend::State::now_seconds() const { return now.value_or(unix_now()); }

// A fixed time has only whole seconds, so it becomes a whole number of milliseconds.
std::int64_t Backend::State::now_ms() const {
  if (now) return static_cast<std::int64_t>(*now) * 1000;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Backend::State::issue_access(const std::string& email, std::uint64_t expires_at) {
  json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  json payload = {{"sub", user_uuid(email)}, {"email", email}, {"exp", expires_at}, {"role", "authenticated"}};
  // A signature nobody checks, unique per token.
  std::string unique = std::to_string(next_id++) + ":" + payload.dump();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(unique.data()), unique.size());
  std::string token = base64url(header.dump()) + "." + base64url(payload.dump()) + "." +
                      base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  access_tokens[token] = email;
  return token;
}

// Finds the account of an accepted bearer token. No header, another scheme, or a token not in
// access_tokens (for example after expire_access_tokens) gives nullopt.
std::optional<std::string> Backend::State::bearer_email(const Exchange& x) const {
  std::string auth = x.header("authorization");
  if (!auth.starts_with("Bearer ")) return std::nullopt;
  auto found = access_tokens.find(auth.substr(7));
  if (found == access_tokens.end()) return std::nullopt;
  return found->second;
}

Reply Backend::State::handle(const Exchange& x) {
  // The browser reaches this one, and a browser carries no key.
  if (x.path == "/auth/v1/authorize" && x.method == "GET") return authorize(x);
  // Every other route needs the anonymous key, checked before any token.
  if (x.header("apikey") != kAnonKey) return Reply::json_body(401, json{{"message", "Invalid API key"}});
  if (x.path == "/auth/v1/health" && x.method == "GET")
    return Reply::json_body(200, json{{"name", "GoTrue"}, {"description", "stand-in"}});
  // The PKCE grant is matched on its full target before the generic token route, which would
  // otherwise take it as a refresh.
  if (x.path == "/auth/v1/token" && x.method == "POST" && x.target == "/auth/v1/token?grant_type=pkce") return pkce_exchange(x);
  if (x.path == "/auth/v1/token" && x.method == "POST") return refresh(x);
  if (x.path == "/auth/v1/otp" && x.method == "POST") return otp(x);
  if (x.path == "/auth/v1/verify" && x.method == "POST") return verify(x);
  if (x.path.starts_with("/functions/v1/") && x.method == "POST") return function(x);
  if (x.path.starts_with("/rest/v1/")) {
    auto email = bearer_email(x);
    if (!email) return unauthorized();
    if (x.path.starts_with("/rest/v1/rpc/") && x.method == "POST") return sync_rpc(x, *email);
    if (x.path == "/rest/v1/note_shares" && x.method == "GET") return note_shares(x, *email);
  }
  return Reply::json_body(404, json{{"message", "no route"}});
}

Reply Backend::State::refresh(const Exchange& x) {
  if (x.target != "/auth/v1/token?grant_type=refresh_token")
    return Reply::json_body(400, json{{"error", "unsupported_grant_type"}, {"error_description", "unsupported grant"}});
  json body = x.json_body();
  if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string())
    return Reply::json_body(400, json{{"error", "invalid_request"}, {"error_description", "refresh_token required"}});
  auto found = refresh_tokens.find(body["refresh_token"].get<std::string>());
  if (found == refresh_tokens.end())
    return Reply::json_body(
        400, json{{"error", "invalid_grant"}, {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}});
  std::string email = found->second;
  refresh_tokens.erase(found);  // refresh tokens are single-use, as on the real service
  // The new access token lives refresh_expires_in seconds from now, or from the fixed time that
  // set_now gave.
  std::string access = issue_access(email, now.value_or(unix_now()) + refresh_expires_in);
  std::string refresh = fresh("refresh");
  refresh_tokens[refresh] = email;
  json answer = {{"access_token", access},
                 {"token_type", "bearer"},
                 {"expires_in", refresh_expires_in},
                 {"refresh_token", refresh}};
  // Whether expires_at and the user's email appear follows set_refresh_answer, so clients can be
  // tested against answers that lack them.
  if (refresh_with_expires_at) answer["expires_at"] = now.value_or(unix_now()) + refresh_expires_in;
  answer["user"] = refresh_with_email ? json{{"id", user_uuid(email)}, {"email", email}} : json{{"id", user_uuid(email)}};
  return Reply::json_body(200, answer);
}

// The function name is the path after /functions/v1/; for example, /functions/v1/checkout runs
// checkout. An unknown name answers 404.
Reply Backend::State::function(const Exchange& x) {
  std::string auth = x.header("authorization");
  if (!auth.starts_with("Bearer ") || !access_tokens.count(auth.substr(7))) return unauthorized();
  json body = x.json_body();
  std::string name = x.path.substr(std::string_view("/functions/v1/").size());
  if (name == "speech-session") return speech_session(body);
  if (name == "ai-complete") return ai_complete(body);
  if (name == "checkout") return checkout(body);
  if (name == "file-job") return file_job(body);
  return Reply::json_body(404, json{{"error", "function_not_found"}});
}

Reply Backend::State::speech_session(const json& body) {
  // A body that is not an object, or has no text action, reads as the empty action and ends in
  // unknown_action.
  std::string action = body.is_object() && body.value("action", json()).is_string() ? body["action"].get<std::string>() : "";
  if (action == "grant") {
    std::string source = body.value("source", "");
    std::string feature = body.value("feature", "");
    json answer = {{"api_key", fresh("speech-key")}, {"grant_id", fresh("grant")}, {"seconds", 600},
                   {"balance_seconds", balance}};
    // Each grant is recorded so that listeners see its id, key, source and feature.
    record(json{{"granted", {{"grant_id", answer["grant_id"]}, {"api_key", answer["api_key"]}, {"source", source},
                             {"feature", feature}}}});
    // For a system watch_video grant, the source comes from set_watch_source and is left out when
    // none is set. Every other grant echoes its own source.
    if (source == "system" && feature == "watch_video") {
      if (watch_source) answer["source"] = *watch_source;
    } else {
      answer["source"] = source;
    }
    return Reply::json_body(200, answer);
  }
  if (action == "release") {
    // Released grant ids are kept in order for released_grants. A missing id is kept as empty
    // text.
    released.push_back(body.value("grant_id", ""));
    record(json{{"released", released.back()}});
    return Reply::json_body(200, json{{"released", true}});
  }
  if (action == "balance") return Reply::json_body(200, json{{"balance_seconds", balance}});
  if (action == "watch") return Reply::json_body(200, json{{"charged", true}, {"balance_seconds", balance}});
  return Reply::json_body(400, json{{"error", "unknown_action"}});
}

// Replaces each %XY that has two hex digits with that byte, and leaves any other '%' as it is:
// "a%2Fb" gives "a/b", and "100%" stays "100%". A '+' is not turned into a space.
std::string decode_percent(std::string_view text) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Returns the raw value of the first name=value pair in the query, without decoding. With no query
// or no such name it returns empty text, so an empty value and an absent one look the same.
std::string query_value(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (piece.starts_with(name + "=")) return std::string(piece.substr(name.size() + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return {};
}

namespace {

// Encodes the SHA-256 of the verifier without padding. 32 bytes become 43 characters, the length
// authorize requires of a challenge.
std::string s256(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  char text[64];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

Reply refused_code() { return Reply::json_body(403, json{{"code", 403}, {"msg", "Token has expired or is invalid"}}); }

}  // namespace

// Without an email, the session is issued for the empty address and the user object holds only an
// id.
Reply Backend::State::session_for(const std::optional<std::string>& email) {
  std::string access = issue_access(email.value_or(""), now.value_or(unix_now()) + 3600);
  std::string refresh = fresh("refresh");
  refresh_tokens[refresh] = email.value_or("");
  json answer = {{"access_token", access}, {"token_type", "bearer"}, {"expires_in", 3600},
                 {"expires_at", now.value_or(unix_now()) + 3600}, {"refresh_token", refresh}};
  json user = {{"id", user_uuid(email.value_or(""))}};
  if (email) user["email"] = *email;
  answer["user"] = user;
  return Reply::json_body(200, answer);
}

Reply Backend::State::otp(const Exchange& x) {
  json body = x.json_body();
  if (!body.is_object() || !body.value("email", json()).is_string() || body.value("create_user", json()) != true)
    return Reply::json_body(422, json{{"code", 422}, {"msg", "email and create_user are required"}});
  std::string email = body["email"].get<std::string>();
  // The code always has six digits, 100000 plus next_id modulo 900000: with next_id 5 it is
  // "100005".
  otp_codes[email] = std::to_string(100000 + next_id++ % 900000);
  // The code is recorded and kept in otp_codes, so tests can read it through sent_code.
  record(json{{"code_sent", {{"email", email}, {"code", otp_codes[email]}}}});
  return Reply::json_body(200, json::object());
}

Reply Backend::State::verify(const Exchange& x) {
  json body = x.json_body();
  if (!body.is_object() || body.value("type", json()) != "email") return refused_code();
  // A link token takes precedence over an email code. Either one is removed once used, so a second
  // verify with it is refused.
  if (body.value("token_hash", json()).is_string()) {
    auto found = link_tokens.find(body["token_hash"].get<std::string>());
    if (found == link_tokens.end()) return refused_code();
    std::string email = found->second;
    link_tokens.erase(found);
    return session_for(email);
  }
  std::string email = body.value("email", json()).is_string() ? body["email"].get<std::string>() : "";
  std::string token = body.value("token", json()).is_string() ? body["token"].get<std::string>() : "";
  auto found = otp_codes.find(email);
  if (found == otp_codes.end() || found->second != token) return refused_code();
  otp_codes.erase(found);
  return session_for(email);
}

Reply Backend::State::authorize(const Exchange& x) {
  std::string redirect = decode_percent(query_value(x.target, "redirect_to"));
  std::string challenge = query_value(x.target, "code_challenge");
  // The provider and method parameters must match fixed values, the redirect must point to a
  // loopback port, and the challenge must be 43 characters long.
  if (query_value(x.target, "provider") != "google" || query_value(x.target, "code_challenge_method") != "s256" ||
      !redirect.starts_with("http://127.0.0.1:") || challenge.size() != 43)
    return Reply::json_body(400, json{{"msg", "bad authorize request"}});
  std::string code = fresh("google-code");
  pkce[code] = challenge;
  // Answers with a redirect to the given address carrying a fresh code, which pkce_exchange later
  // accepts once.
  Reply reply = Reply::text(302, "text/plain", "");
  reply.location = redirect + "?code=" + code;
  return reply;
}

Reply Backend::State::pkce_exchange(const Exchange& x) {
  json body = x.json_body();
  if (!body.is_object() || !body.value("auth_code", json()).is_string() || !body.value("code_verifier", json()).is_string())
    return Reply::json_body(400, json{{"error", "invalid_request"}, {"error_description", "auth_code required"}});
  auto found = pkce.find(body["auth_code"].get<std::string>());
  // The verifier must hash to the challenge stored for that code.
  if (found == pkce.end() || found->second != s256(body["code_verifier"].get<std::string>()))
    return Reply::json_body(400, json{{"error", "invalid_grant"}, {"error_description", "code verifier does not match"}});
  pkce.erase(found);
  // The session is for the stored provider address, or for the empty address when none is set.
  return session_for(google_email);
}

Reply Backend::State::checkout(const json& body) {
  std::string action = body.is_object() && body.value("action", json()).is_string() ? body["action"].get<std::string>() : "";
  // A scripted answer for the action wins over the built-in answers below.
  if (auto scripted = checkout_answers.find(action); scripted != checkout_answers.end()) return scripted->second;
  if (action == "offers")
    return Reply::json_body(200, json{{"offers", json::array({json{{"id", "p10"}, {"name", "10 giờ"}, {"hours", 10},
                                                                   {"price_vnd", 99000}}})}});
  if (action == "create" && body.value("package_id", json()) == "p10")
    return Reply::json_body(200, json{{"checkout_url", "https://pay.example.vn/order/77"}, {"order_code", 77}});
  if (action == "create") return Reply::json_body(400, json{{"error", "unknown_package"}});
  if (action == "status") return Reply::json_body(200, json{{"status", "paid"}, {"order_code", body.value("order_code", json())}});
  return Reply::json_body(400, json{{"error", "unknown_action"}});
}

// Records the body, then picks the reply in this order: a queued reply for the feature, its
// responder, its standing reply, and only then the built-in answer. The built-in answer needs text
// system and user members.
Reply Backend::State::ai_complete(const json& body) {
  ai_bodies.push_back(body);
  std::string feature = body.is_object() && body.value("feature", json()).is_string() ? body["feature"].get<std::string>() : "";
  record(json{{"ai_request", {{"feature", feature}, {"body", body}}}});
  if (auto queued = ai_queued.find(feature); queued != ai_queued.end() && !queued->second.empty()) {
    Reply reply = std::move(queued->second.front());
    queued->second.pop_front();
    return reply;
  }
  if (auto responder = ai_responders.find(feature); responder != ai_responders.end()) return responder->second(body);
  if (auto standing = ai_standing.find(feature); standing != ai_standing.end()) return standing->second;
  if (!body.is_object() || !body.value("system", json()).is_string() || !body.value("user", json()).is_string())
    return Reply::json_body(400, json{{"error", "bad_request"}});
  // A streaming request gets the configured pieces as events, with the finish reason only on the
  // last one, sent in 7-byte chunks.
  if (body.value("stream", false)) {
    std::vector<json> events;
    for (std::size_t i = 0; i < ai_pieces.size(); ++i) {
      json event = {{"content", ai_pieces[i]}};
      if (i + 1 == ai_pieces.size() && ai_finish_reason) event["finish_reason"] = *ai_finish_reason;
      events.push_back(event);
    }
    std::string bytes = sse_events(events);
    return Reply::event_stream(split_every(bytes, 7));
  }
  return Reply::json_body(200, ai_answer);
}

// A pause ends early, with an exception, when the client goes away meanwhile: a stalled answer
// that the client abandons is seen abandoned at once, not an hour later.
asio::awaitable<void> pause_unless_gone(tcp::socket& socket, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  // A zero or negative pause returns at once without touching the socket.
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto until = std::chrono::steady_clock::now() + d;
  timer.expires_at(until);
  // Races the timer against the socket becoming readable. Index 0 means the timer finished first.
  auto woke = co_await (timer.async_wait(use_awaitable) || socket.async_wait(tcp::socket::wait_read, use_awaitable));
  if (woke.index() == 0) co_return;
  char byte = 0;
  beast::error_code ec;
  // Peeking leaves any early bytes for the next request read. Zero bytes or an error means the
  // peer closed.
  std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  if (ec || n == 0) throw std::runtime_error("the client went away");
  timer.expires_at(until);  // the client sent more; wait out the pause
  co_await timer.async_wait(use_awaitable);
}

// Holds a pull_notes request while holding is on. It raises held, then polls every 20 ms until a
// release is granted or holding is turned off. The Leave guard lowers held again on every exit,
// including when the client goes away.
asio::awaitable<void> Backend::State::hold_pull(tcp::socket& socket) {
  {
    std::lock_guard lock(m);
    if (!holding_pulls) co_return;
    ++held;
    record(json{{"pull_held", {{"held", held}}}});
  }
  changed.notify_all();
  struct Leave {
    State* s;
    ~Leave() {
      {
        std::lock_guard lock(s->m);
        --s->held;
      }
      s->changed.notify_all();
    }
  } leave{this};
  for (;;) {
    {
      std::lock_guard lock(m);
      // Turning holding off frees every held pull, while a release frees only one.
      if (!holding_pulls) co_return;
      if (pull_releases > 0) {
        --pull_releases;
        co_return;
      }
    }
    co_await pause_unless_gone(socket, std::chrono::milliseconds(20));
  }
}

// Answers the control route only for peers on a loopback address and passes the JSON body to the
// handler set through set_control.
Reply Backend::State::control_reply(tcp::socket& socket, const Exchange& x) {
  beast::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec || !peer.address().is_loopback()) return Reply::json_body(403, json{{"error", "loopback only"}});
  // The handler is copied under the lock and run outside it, so a handler that takes m itself does
  // not deadlock.
  Control handler;
  {
    std::lock_guard lock(m);
    handler = control;
  }
  // With no handler set, or for a method other than POST, the route answers 404 like an unknown
  // one.
  if (!handler || x.method != "POST") return Reply::json_body(404, json{{"message", "no route"}});
  json command = x.json_body();
  try {
    return Reply::json_body(200, handler(command));
  } catch (const std::exception& e) {
    // A handler that throws turns into a 400 carrying the exception's message.
    return Reply::json_body(400, json{{"error", e.what()}});
  }
}

// Writes one reply and returns whether the connection may carry another request. False means the
// socket was closed or left hanging.
asio::awaitable<bool> Backend::State::answer(tcp::socket& socket, Reply reply, bool keep_alive) {
  auto pause = [&](std::chrono::milliseconds d) { return pause_unless_gone(socket, d); };
  co_await pause(reply.stall);
  if (reply.drop) {
    // A few bytes that are no HTTP answer, so the client cannot take the closed connection for a
    // stale kept-alive one and quietly ask again.
    co_await asio::async_write(socket, asio::buffer(std::string_view("DROPPED\r\n")), use_awaitable);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return false;
  }
  if (reply.pieces.empty()) {
    // Without pieces, the whole body goes out at once with a computed Content-Length.
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.content_type);
    if (!reply.location.empty()) res.set(http::field::location, reply.location);
    res.keep_alive(keep_alive);
    res.body() = reply.body;
    res.prepare_payload();
    co_await http::async_write(socket, res, use_awaitable);
    co_return keep_alive;
  }
  http::response<http::empty_body> res{static_cast<http::status>(reply.status), 11};
  res.set(http::field::content_type, reply.content_type);
  res.keep_alive(keep_alive);
  res.chunked(true);
  http::response_serializer<http::empty_body> serializer{res};
  co_await http::async_write_header(socket, serializer, use_awaitable);
  for (const auto& piece : reply.pieces) {
    // gap is waited before every piece, so it also delays the first chunk.
    co_await pause(reply.gap);
    if (piece.empty()) continue;  // an empty chunk would end the body
    co_await asio::async_write(socket, http::make_chunk(asio::buffer(piece)), use_awaitable);
  }
  // A cut closes the connection without the final zero-length chunk, so the client sees a body
  // that ends early.
  if (reply.cut) {
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    co_return false;
  }
  if (reply.hang) {
    // A hang never finishes the body. The hour-long pause ends sooner only if the client goes
    // away.
    co_await pause(std::chrono::hours(1));
    co_return false;
  }
  // The last chunk ends the body, and only then may the connection be reused.
  co_await asio::async_write(socket, http::make_chunk_last(), use_awaitable);
  co_return keep_alive;
}

// Serves one connection until the peer stops keeping it alive, a reply ends it, or the connection
// is handed to upload or realtime. Any exception ends only this connection.
asio::awaitable<void> Backend::State::serve(tcp::socket socket) {
  try {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Uploads stream any length; every other body is held, up to 64 MiB.
      parser.body_limit(boost::none);
      co_await http::async_read_header(socket, buffer, parser, use_awaitable);
      // A client that waits before sending its body is told to go on.
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        co_await http::async_write(socket, go_on, use_awaitable);
      }
      // An upload takes over the rest of the connection, which then ends.
      if (is_upload(parser.get().base())) {
        co_await upload(socket, buffer, parser.get().base(), "backend");
        break;
      }
      parser.body_limit(64u << 20);
      co_await http::async_read(socket, buffer, parser, use_awaitable);
      auto request = parser.release();

      Exchange x;
      x.method = std::string(request.method_string());
      x.target = std::string(request.target());
      // The path is the target without its query, which is what routes and recorded counts
      // compare.
      x.path = x.target.substr(0, x.target.find('?'));
      for (const auto& field : request) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        x.headers[name] = std::string(field.value());
      }
      x.body = request.body();

      // Control requests are answered before recording, so they never show up in exchanges.
      if (x.path == "/__standin/control") {
        Reply reply = control_reply(socket, x);
        if (!co_await answer(socket, std::move(reply), request.keep_alive())) break;
        continue;
      }
      // A websocket upgrade is recorded, and then the socket is handed to realtime for the rest of
      // its life.
      if (x.path == "/realtime/v1/websocket" && beast::websocket::is_upgrade(request)) {
        {
          std::lock_guard lock(m);
          seen.push_back(x);
        }
        changed.notify_all();
        co_await realtime(std::move(socket), std::move(request));
        co_return;
      }
      // A held pull waits here, before it is recorded, so it is not in exchanges until it is
      // released.
      if (x.path == "/rest/v1/rpc/pull_notes") co_await hold_pull(socket);

      Reply reply;
      std::chrono::milliseconds delay{0};
      {
        std::lock_guard lock(m);
        seen.push_back(x);
        // A reply queued for the path is used first and removed, one per request. Only without one
        // does handle run, and only then does the refresh delay apply to the token route.
        auto queued = scripted.find(x.path);
        if (queued != scripted.end() && !queued->second.empty()) {
          reply = std::move(queued->second.front());
          queued->second.pop_front();
        } else {
          reply = handle(x);
          if (x.path == "/auth/v1/token") delay = refresh_delay;
        }
      }
      // AI requests are tallied: in_flight counts those being answered, and most_in_flight keeps
      // its peak.
      const bool ai = x.path == "/functions/v1/ai-complete";
      if (ai) {
        std::lock_guard lock(m);
        ++ai_tally.in_flight;
        ai_tally.most_in_flight = std::max(ai_tally.most_in_flight, ai_tally.in_flight);
      }
      changed.notify_all();
      reply.stall += delay;
      auto ended = [&](bool abandoned) {
        {
          std::lock_guard lock(m);
          --ai_tally.in_flight;
          ++(abandoned ? ai_tally.abandoned : ai_tally.finished);
        }
        changed.notify_all();
      };
      bool keep = false;
      // If answer throws, the client went away or the write failed. The AI request then counts as
      // abandoned, and the rethrow ends the connection.
      try {
        keep = co_await answer(socket, std::move(reply), request.keep_alive());
      } catch (...) {
        if (ai) ended(true);
        throw;
      }
      if (ai) ended(false);
      if (!keep) break;
    }
  } catch (const std::exception&) {
    // The peer went away or broke the protocol; this connection simply ends.
  }
  // Each exit path closes the socket, with errors ignored.
  beast::error_code ignored;
  socket.close(ignored);
}

Backend::Backend() : state_(std::make_unique<State>()) {
  state_->start_file_jobs();
  // The server calls serve with each accepted connection. The state is owned here and stays alive
  // until the destructor stops the server.
  state_->server.start([s = state_.get()](tcp::socket socket) { return s->serve(std::move(socket)); });
}

Backend::~Backend() { state_->server.stop(); }

std::string Backend::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->server.port()); }

// Publishes the base URL and the anonymous key through two environment variables, overwriting any
// values already set.
void Backend::use_in_environment() const {
  ::setenv("QUORVANE_SUPABASE_URL", base_url().c_str(), 1);
  ::setenv("QUORVANE_SUPABASE_ANON_KEY", kAnonKey, 1);
}

Backend::Issued Backend::issue_session(const std::string& email, std::uint64_t expires_at) {
  std::lock_guard lock(state_->m);
  Issued issued{state_->issue_access(email, expires_at), state_->fresh("refresh"), expires_at, email};
  state_->refresh_tokens[issued.refresh_token] = email;
  return issued;
}

// Forgets every access token, so each one already handed out is refused as unauthorized. Refresh
// tokens stay valid.
void Backend::expire_access_tokens() {
  std::lock_guard lock(state_->m);
  state_->access_tokens.clear();
}

void Backend::set_refresh_answer(std::uint64_t expires_in, bool with_expires_at, bool with_email) {
  std::lock_guard lock(state_->m);
  state_->refresh_expires_in = expires_in;
  state_->refresh_with_expires_at = with_expires_at;
  state_->refresh_with_email = with_email;
}

void Backend::set_now(std::optional<std::uint64_t> now) {
  std::lock_guard lock(state_->m);
  state_->now = now;
}

void Backend::set_refresh_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->m);
  state_->refresh_delay = delay;
}

// Gives the code last sent to the address that has not yet been used, or nullopt.
std::optional<std::string> Backend::sent_code(const std::string& email) const {
  std::lock_guard lock(state_->m);
  auto found = state_->otp_codes.find(email);
  if (found == state_->otp_codes.end()) return std::nullopt;
  return found->second;
}

// The link token works once, through verify's token_hash path.
std::string Backend::link_token_for(const std::string& email) {
  std::lock_guard lock(state_->m);
  std::string token = state_->fresh("link");
  state_->link_tokens[token] = email;
  return token;
}

void Backend::set_google_email(std::optional<std::string> email) {
  std::lock_guard lock(state_->m);
  state_->google_email = std::move(email);
}

void Backend::set_checkout_answer(const std::string& action, Reply reply) {
  std::lock_guard lock(state_->m);
  state_->checkout_answers[action] = std::move(reply);
}

void Backend::set_balance(std::int64_t seconds) {
  std::lock_guard lock(state_->m);
  state_->balance = seconds;
}

void Backend::set_watch_source(std::optional<std::string> source) {
  std::lock_guard lock(state_->m);
  state_->watch_source = std::move(source);
}

std::vector<std::string> Backend::released_grants() const {
  std::lock_guard lock(state_->m);
  return state_->released;
}

void Backend::set_ai_answer(json answer) {
  std::lock_guard lock(state_->m);
  state_->ai_answer = std::move(answer);
}

void Backend::set_ai_stream(std::vector<std::string> pieces, std::optional<std::string> finish_reason) {
  std::lock_guard lock(state_->m);
  state_->ai_pieces = std::move(pieces);
  state_->ai_finish_reason = std::move(finish_reason);
}

// Queued replies for a feature are used first, oldest first, one per request.
void Backend::queue_ai(const std::string& feature, Reply reply) {
  std::lock_guard lock(state_->m);
  state_->ai_queued[feature].push_back(std::move(reply));
}

void Backend::queue_ai_fixtures(const std::string& feature, const std::vector<std::string>& names) {
  for (const auto& name : names) queue_ai(feature, ai_fixture(name));
}

void Backend::set_ai_feature_answer(const std::string& feature, Reply reply) {
  std::lock_guard lock(state_->m);
  state_->ai_standing[feature] = std::move(reply);
}

void Backend::set_ai_responder(const std::string& feature, std::function<Reply(const json&)> responder) {
  std::lock_guard lock(state_->m);
  state_->ai_responders[feature] = std::move(responder);
}

std::vector<json> Backend::ai_bodies(std::string_view feature) const {
  std::lock_guard lock(state_->m);
  std::vector<json> out;
  for (const auto& body : state_->ai_bodies)
    if (feature.empty() || (body.is_object() && body.value("feature", json()) == feature)) out.push_back(body);
  return out;
}

Backend::AiTally Backend::ai_tally() const {
  std::lock_guard lock(state_->m);
  return state_->ai_tally;
}

// Waits until done holds for the tally, checked under the lock each time changed fires. It returns
// false if limit passes first.
bool Backend::wait_for_ai(const std::function<bool(const AiTally&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->ai_tally); });
}

// Replies queued for a path are taken in order, one per request, ahead of the built-in handling.
void Backend::queue_reply(const std::string& path, Reply reply) {
  std::lock_guard lock(state_->m);
  state_->scripted[path].push_back(std::move(reply));
}

void Backend::on_record(std::function<void(const json&)> listener) {
  std::lock_guard lock(state_->m);
  state_->listener = std::move(listener);
}

// Copies under the lock. An empty path returns every recorded exchange.
std::vector<Exchange> Backend::exchanges(std::string_view path) const {
  std::lock_guard lock(state_->m);
  std::vector<Exchange> out;
  for (const auto& x : state_->seen)
    if (path.empty() || x.path == path) out.push_back(x);
  return out;
}

void Backend::clear_exchanges() {
  std::lock_guard lock(state_->m);
  state_->seen.clear();
}

void Backend::set_control(Control control) {
  std::lock_guard lock(state_->m);
  state_->control = std::move(control);
}

std::string Backend::user_id(const std::string& email) const { return user_uuid(email); }

std::size_t Backend::count(std::string_view path) const { return exchanges(path).size(); }

// Waits until at least n recorded exchanges have this exact path, rechecking each time changed
// fires. It returns false if limit passes first.
bool Backend::wait_for_count(std::string_view path, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->m);
  return state_->changed.wait_for(lock, limit, [&] {
    std::size_t seen = 0;
    for (const auto& x : state_->seen) seen += x.path == path;
    return seen >= n;
  });
}

}  // namespace quorvane::standins
