/*
 * Builds what the shell gives its own pages. That is the injected script with the page's secret,
 * label and piece length spliced in, the content-security policy with hashes of a document's
 * inline scripts, the secret check, and JavaScript expressions that hand events and channel items
 * to the page. The script's call() sends JSON carrying the secret, sends long messages as pieces,
 * and fetches an answer that names "held" before using it. event_script and channel_script call
 * window.__QUORVANE_DISPATCH__, the frozen object the script defines; its channel function
 * reorders items by index and drops the channel at its end marker.
 */
#include "shell/page_api.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/json.hpp"

namespace quorvane::shell {

namespace {

// Runs at document start in the top frame. It does nothing outside the app scheme, so a page the
// top frame was somehow sent to never sees the secret; frames (remote ones included) get nothing.
constexpr const char* kScript = R"JS((function () {
  if (window.top !== window || location.protocol !== "quorvane-app:") return;
  const secret = __SECRET__;
  const label = __LABEL__;
  const port = window.webkit.messageHandlers.quorvane;
  const post = port.postMessage.bind(port);
  // A lone surrogate has no UTF-8 form: written as an escape, the shell could not read the call.
  // Strings travel well-formed instead, a lone half becoming U+FFFD.
  const nativeWellFormed = String.prototype.toWellFormed;
  const lone = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;
  const wellFormed = nativeWellFormed ? (s) => nativeWellFormed.call(s) : (s) => s.replace(lone, "\uFFFD");
  const strings = (key, value) => (typeof value === "string" ? wellFormed(value) : value);
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  // A long answer is held by the shell and read from our scheme, a block at a time.
  async function held(path) {
    const response = await fetch(path);
    if (!response.ok) throw "The answer could not be read: " + response.status;
    return response.text();
  }
  // A long message goes in pieces, each waiting for the shell to take the one before, so that no
  // single turn of the shell's main loop takes the whole text; calls made meanwhile wait until the
  // last piece has gone, and so reach the shell in the order they were made.
  const PIECE = __PIECE__;
  let lane = null;
  let nextLong = 1;
  function send(message) {
    if (message.length <= PIECE && lane === null) return post(message);
    let answer;
    const turn = (lane || Promise.resolve()).catch(() => {}).then(async () => {
      if (message.length <= PIECE) { answer = post(message); return; }
      const id = nextLong++;
      for (let at = 0, index = 0; ; index += 1) {
        let end = Math.min(message.length, at + PIECE);
        const code = message.charCodeAt(end - 1);
        if (end < message.length && code >= 0xd800 && code <= 0xdbff) end -= 1;
        const last = end === message.length;
        // "kind" first: the shell knows a piece by the start of its text, whatever its length.
        const reply = post(JSON.stringify({ kind: "piece", secret, id, index, last, text: message.slice(at, end) }));
        if (last) { answer = reply; return; }
        await reply;
        at = end;
      }
    });
    lane = turn;
    turn.catch(() => {}).then(() => { if (lane === turn) lane = null; });
    return turn.then(() => answer);
  }
  function call(kind, name, args) {
    const message = JSON.stringify({ secret, kind, name, args: args === undefined ? {} : args }, strings);
    return send(message).then(async (text) => {
      let answer = JSON.parse(text);
      if (has(answer, "held")) answer = JSON.parse(await held(answer.held));
      if (has(answer, "err")) throw answer.err;
      return answer.ok;
    });
  }
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = () => {};
      Object.defineProperty(this, "_next", { value: 0, writable: true });
      Object.defineProperty(this, "_held", { value: new Map() });
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  // Items carry their sending number; deliver them in that order whatever order they arrive in.
  function channelData(id, index, item, end) {
    const channel = channels.get(id);
    if (!channel) return;
    channel._held.set(index, { item, end });
    while (channel._held.has(channel._next)) {
      const next = channel._held.get(channel._next);
      channel._held.delete(channel._next);
      channel._next += 1;
      if (next.end) { channels.delete(id); return; }
      try { channel.onmessage(next.item); } catch (e) { console.error(e); }
    }
  }
  const listeners = new Map();
  let nextListener = 1;
  function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event, handler });
    return call("op", "event.listen", { event, id }).then(() => () => {
      listeners.delete(id);
      call("op", "event.unlisten", { event, id }).catch(() => {});
    }, (error) => { listeners.delete(id); throw error; });
  }
  function deliver(event, payload) {
    for (const l of Array.from(listeners.values())) {
      if (l.event !== event) continue;
      try { l.handler({ event, payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__QUORVANE_DISPATCH__", {
    value: Object.freeze({ event: deliver, channel: channelData }),
  });
  Object.defineProperty(window, "__QUORVANE__", {
    value: Object.freeze({
      label,
      invoke: (command, args) => call("invoke", command, args),
      op: (name, args) => call("op", name, args),
      listen,
      emit: (event, payload) => call("op", "event.emit", { event, payload: payload === undefined ? null : payload }),
      emitTo: (target, event, payload) =>
        call("op", "event.emit_to", { target, event, payload: payload === undefined ? null : payload }),
      Channel,
    }),
  });
})();)JS";

// Replaces only the first occurrence of `from`; each placeholder appears once in kScript, and a
// missing one leaves the text unchanged.
void replace(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// Casts through unsigned char because std::isspace is undefined for negative char values, which
// bytes above 0x7F give where char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Lowers byte by byte, so the result has the same length as the input and offsets found in it hold
// for the original text; inline_script_hashes relies on that.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a start tag's text (between "<script" and ">") names a `src` attribute.
bool has_src_attribute(std::string_view tag) {
  std::string t = lower(tag);
  // Every occurrence is tried, so an early "src" inside another word does not hide a later real
  // one.
  for (auto at = t.find("src"); at != std::string::npos; at = t.find("src", at + 1)) {
    // A match counts only as a whole attribute name: preceded by space or '/', and followed, after
    // spaces, by '=', '>', '/' or the end. In " async src=a.js" the "src" follows a space and
    // precedes '=', so true; in " data-src=x" it follows '-' and is skipped.
    bool starts = at > 0 && (is_space(t[at - 1]) || t[at - 1] == '/');
    auto after = at + 3;
    while (after < t.size() && is_space(t[after])) ++after;
    if (starts && (after == t.size() || t[after] == '=' || t[after] == '>' || t[after] == '/')) return true;
  }
  return false;
}

// Produces a policy hash source: the SHA-256 of the exact script bytes, in padded standard Base64,
// prefixed "sha256-". The buffer size from sodium_base64_ENCODED_LEN includes the terminating NUL
// that sodium_bin2base64 writes.
std::string sha256_source(std::string_view text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char encoded[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(encoded, sizeof encoded, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("sha256-") + encoded;
}

void append_sources(std::string& policy, const std::vector<std::string>& sources) {
  for (auto& s : sources) {
    // A source is one token of the policy: anything that could end it or start another is dropped.
    if (s.empty() || s.find_first_of(" \t\r\n;,'") != std::string::npos) continue;
    policy += " " + s;
  }
}

}  // namespace

// The reply a call gets instead of a long text: the page's call() sees the "held" key and fetches
// `path` before parsing the real answer.
std::string held_notice(const std::string& path) { return json{{"held", path}}.dump(); }

// An empty expected secret refuses every call, so an unset secret never matches an empty one.
bool secret_matches(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

// Scans a lowercased copy for script tags but hashes the original bytes at the same offsets, since
// the hash must match the script text exactly as written.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> out;
  std::string text = lower(html);
  std::size_t at = 0;
  while ((at = text.find("<script", at)) != std::string::npos) {
    std::size_t name_end = at + 7;
    // A name such as "<scripts" or "<script-x" is another tag: the character after "<script" must
    // be space, '>' or '/'.
    if (name_end < text.size() && !is_space(text[name_end]) && text[name_end] != '>' && text[name_end] != '/') {
      at = name_end;
      continue;
    }
    std::size_t tag_end = text.find('>', name_end);
    // An unclosed tag or a script with no "</script" after it ends the scan; hashes found before
    // it are still returned.
    if (tag_end == std::string::npos) break;
    std::size_t close = text.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    // Scripts with a src attribute are skipped because their body is not what runs. For
    // "<script>let a=1;</script>" the hashed text is "let a=1;".
    if (!has_src_attribute(std::string_view(text).substr(name_end, tag_end - name_end)))
      out.push_back(sha256_source(html.substr(tag_end + 1, close - tag_end - 1)));
    // Resumes after the 8 characters of "</script", so the closing tag is not taken for a new
    // start.
    at = close + 8;
  }
  return out;
}

// With no sources and one hash H the result begins "default-src 'self'; script-src 'self' 'H'",
// then fixes styles, images, fonts and media. connect-src and frame-src get the admitted sources
// after 'self', and the file origin is added to media and connections.
std::string content_security_policy(const PageSources& sources, const std::vector<std::string>& script_hashes) {
  std::string policy = "default-src 'self'; script-src 'self'";
  for (auto& hash : script_hashes) policy += " '" + hash + "'";
  // React and the editor set style attributes, and the player page carries its own style sheet;
  // styles cannot run code, scripts stay strict.
  policy += "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; media-src 'self' " + std::string(kFileOrigin);
  policy += "; connect-src 'self' " + std::string(kFileOrigin);
  append_sources(policy, sources.connections);
  policy += "; frame-src 'self'";
  append_sources(policy, sources.frames);
  policy += "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
  return policy;
}

// Placeholders are filled with JSON string literals, which JavaScript reads as strings, so any
// secret or label text stays a string; the piece length goes in as a bare number. The script's
// send() splits messages longer than that many UTF-16 units into pieces with "kind" first, and a
// piece never ends between the halves of a surrogate pair.
std::string page_api_script(const std::string& secret, const std::string& label) {
  std::string script = kScript;
  replace(script, "__SECRET__", json(secret).dump());
  replace(script, "__LABEL__", json(label).dump());
  replace(script, "__PIECE__", std::to_string(kMessagePiece));
  return script;
}

// The guard turns the expression into a no-op in pages where the script returned early and defined
// no dispatch object. payload_json is inserted unchanged, so it must already be JSON text.
std::string event_script(const std::string& event, const std::string& payload_json) {
  return "window.__QUORVANE_DISPATCH__&&window.__QUORVANE_DISPATCH__.event(" + json(event).dump() + "," +
         payload_json + ")";
}

// An end marker sends null and true. The page's channelData delivers items in index order and
// forgets the channel when it reaches the end marker's index, so later items for that id are
// ignored.
std::string channel_script(std::uint64_t id, std::uint64_t index, const std::string& item_json, bool end) {
  return "window.__QUORVANE_DISPATCH__&&window.__QUORVANE_DISPATCH__.channel(" + std::to_string(id) + "," +
         std::to_string(index) + "," + (end ? std::string("null") : item_json) + "," + (end ? "true" : "false") +
         ")";
}

}  // namespace quorvane::shell
