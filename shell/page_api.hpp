// The page-side interface that the shell injects into the top frame of its own pages only, the
// secret that tells those pages' calls from any other, and the content-security policy our pages
// are served with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

inline constexpr const char* kAppScheme = "quorvane-app";
inline constexpr const char* kAppOrigin = "quorvane-app://localhost";
// Files on disk the program has admitted (shell/local_files.*): a separate origin, readable by our
// pages as media and by fetch.
inline constexpr const char* kFileScheme = "quorvane-file";
inline constexpr const char* kFileOrigin = "quorvane-file://localhost";

// The script for one page: the interface object bound to that page's secret and window label.
std::string page_api_script(const std::string& secret, const std::string& label);

// A JavaScript expression that delivers an event or a channel item to the page.
std::string event_script(const std::string& event, const std::string& payload_json);
std::string channel_script(std::uint64_t id, std::uint64_t index, const std::string& item_json, bool end);

// An answer text longer than this is held by the shell and fetched by the page from our scheme
// (at kHeldAnswerPath and a random name), the call answered with `held_notice`: turning a text into
// a JavaScript string for a reply costs the main thread in proportion to its length (4 to 40 ms a
// megabyte, the busier the machine the more) and brings garbage collections of some 10 ms, while a
// response body is read out in small blocks.
inline constexpr std::size_t kLongAnswer = 32 * 1024;
inline constexpr std::string_view kHeldAnswerPath = "/__answer/";
std::string held_notice(const std::string& path);

// A page message longer than this many UTF-16 code units reaches the shell in pieces of at most
// this length, each a message of its own: reading a message into the shell costs the main thread
// in proportion to its length too.
inline constexpr std::size_t kMessagePiece = 128 * 1024;
// How a piece's message starts (the page's script writes "kind" first).
inline constexpr std::string_view kPieceStart = "{\"kind\":\"piece\",";

// Whether the secret a call carries is the page's own. Compares in constant time, and never reads
// more of either text than it holds: a shorter or longer secret is refused before any byte is read.
bool secret_matches(std::string_view given, std::string_view expected);

// What our pages may reach beyond their own scheme: frame and connection sources in the policy's
// own syntax (origins such as "https://example.com").
struct PageSources {
  std::vector<std::string> frames;
  std::vector<std::string> connections;
};

// The "sha256-…" sources of the inline scripts of an HTML document.
std::vector<std::string> inline_script_hashes(std::string_view html);

// The content-security policy of our pages: scripts from our own files (and the given inline
// scripts) only, no plugins, no base changes, no form submissions, frames and connections to our
// own scheme and the given sources.
std::string content_security_policy(const PageSources& sources, const std::vector<std::string>& script_hashes);

}  // namespace quorvane::shell
