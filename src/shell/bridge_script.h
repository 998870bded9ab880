// The script every page gets at document start (top frame only). It gives the page one internal hook, which the
// page's own module wraps as invoke(command, args) and listen(event, handler); there is no global shell object.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik::shell {

// Name of the script message handler the hook posts to.
inline constexpr std::string_view kMessageHandler = "tovik";
// Name of the internal hook on the page's window.
inline constexpr std::string_view kIpcHook = "__TOVIK_IPC__";

// The script itself. Calls travel as one JSON text {"cmd": ..., "args": {...}}; answers come back as one JSON
// text {"ok": value} or {"err": message}.
inline constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.top !== window || window.__TOVIK_IPC__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.tovik;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    if (typeof cmd !== "string") return Promise.reject("command name must be a string");
    let text;
    try { text = JSON.stringify({ cmd, args: args === undefined ? {} : args }); }
    catch (e) { return Promise.reject(String(e)); }
    return Promise.resolve(post(text)).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });
  };
  const listen = (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => { const m = listeners.get(event); if (m) m.delete(id); };
  };
  const dispatch = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const h of Array.from(m.values())) {
      try { h({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__TOVIK_IPC__", {
    value: Object.freeze({ invoke, listen, dispatch }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// Script that delivers one event to a page.
inline std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json name = std::string(event);
  return "window.__TOVIK_IPC__ && window.__TOVIK_IPC__.dispatch(" +
         name.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "," +
         payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ");";
}

// The answer text for one call.
inline std::string answer_text(const nlohmann::ordered_json* ok, const std::string* err) {
  nlohmann::ordered_json a = nlohmann::ordered_json::object();
  if (ok) a["ok"] = *ok;
  else a["err"] = err ? *err : std::string();
  return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovik::shell
