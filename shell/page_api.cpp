#include "shell/page_api.hpp"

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
  function call(kind, name, args) {
    const message = JSON.stringify({ secret, kind, name, args: args === undefined ? {} : args });
    return post(message).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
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

void replace(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

std::string page_api_script(const std::string& secret, const std::string& label) {
  std::string script = kScript;
  replace(script, "__SECRET__", json(secret).dump());
  replace(script, "__LABEL__", json(label).dump());
  return script;
}

std::string event_script(const std::string& event, const std::string& payload_json) {
  return "window.__QUORVANE_DISPATCH__&&window.__QUORVANE_DISPATCH__.event(" + json(event).dump() + "," +
         payload_json + ")";
}

std::string channel_script(std::uint64_t id, std::uint64_t index, const std::string& item_json, bool end) {
  return "window.__QUORVANE_DISPATCH__&&window.__QUORVANE_DISPATCH__.channel(" + std::to_string(id) + "," +
         std::to_string(index) + "," + (end ? std::string("null") : item_json) + "," + (end ? "true" : "false") +
         ")";
}

}  // namespace quorvane::shell
