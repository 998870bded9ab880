// The script every page gets at document start (top frame only). It gives the page one internal hook, which the
// page's own module wraps as invoke(command, args) and listen(event, handler); there is no global shell object.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json_record.h"
#include "core/result.h"

namespace tovik::shell {

// Name of the script message handler the hook posts to.
inline constexpr std::string_view kMessageHandler = "tovik";
// Name of the internal hook on the page's window.
inline constexpr std::string_view kIpcHook = "__TOVIK_IPC__";

// A script the shell gives a page at document start (top frame only), for a shell whose top-frame key is
// frame_key: body runs once, in a closure, in a page that has no window.<hook> yet and has the message handler
// named handler. In the closure, post sends a text to that handler and key is frame_key, which the posts carry
// ahead of their text.
inline std::string keyed_page_script(std::string_view hook, std::string_view handler, std::string_view frame_key,
                                     std::string_view body) {
  std::string script = R"JS((() => {
  if (window.top !== window || window.)JS";
  script += hook;
  script += R"JS() return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.)JS";
  script += handler;
  script += R"JS(;
  if (!port) return;
  const post = port.postMessage.bind(port);
  const key = ")JS";
  script += frame_key;
  script += "\";\n";
  script += body;
  script += "})();";
  return script;
}

// The script itself, for a shell whose top-frame key is frame_key. Calls travel as one text: the key, then the
// JSON text {"cmd": ..., "args": {...}}; answers come back as one JSON text {"ok": value} or {"err": message}.
// The key lives only inside the script's closure, so a frame inside the page, which gets no hook but could post
// to the handler itself, cannot send it. listen() subscribes through the shell's event module, which is what
// lets the shell deliver the event to this page.
inline std::string bridge_script(std::string_view frame_key) {
  static constexpr std::string_view kBody = R"JS(  const parse = JSON.parse, stringify = JSON.stringify;
  const defineProperty = Object.defineProperty;
  const listeners = new Map();
  let nextId = 1;
  const invoke = (cmd, args) => {
    if (typeof cmd !== "string") return Promise.reject("command name must be a string");
    let text;
    try { text = stringify({ cmd, args: args === undefined ? {} : args }); }
    catch (e) { return Promise.reject(String(e)); }
    if (typeof text !== "string") return Promise.reject("arguments cannot be sent");
    return Promise.resolve(post(key + text)).then((reply) => {
      const answer = parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });
  };
  // The handler is in place before the shell hears of it: an event the shell sends as soon as it counts the page
  // as listening may arrive before the answer to the subscription.
  const listen = (event, handler) => {
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    const drop = () => {
      const m = listeners.get(event);
      if (!m || !m.delete(id)) return false;
      if (m.size === 0) listeners.delete(event);
      return true;
    };
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => () => {
        if (drop()) invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {});
      },
      (e) => {
        drop();
        throw e;
      });
  };
  const dispatch = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return;
    for (const h of Array.from(m.values())) {
      try { h({ event, payload }); } catch (e) { console.error(e); }
    }
  };
  // A long event arrives as pieces of its long strings, then the rest of it with the places they fill.
  let parts = [];
  const wrapped = (f, inner) => f.pre + stringify(inner).slice(1, -1) + f.post;
  // A string written around another long one (an update's raw JSON around its text) is made when it is first read:
  // making it is a pass over all of the long string, one task the page cannot break, and most listeners never read
  // it. Until then the field is an accessor; reading or writing it makes it a plain field of the object it is read
  // on (a copy made with the field's descriptor gets its own).
  const wrappedLater = (o, key, f, inner) => {
    let made;
    const settle = (on, value) => {
      defineProperty(on, key, { value, writable: true, enumerable: true, configurable: true });
      return value;
    };
    defineProperty(o, key, {
      get() { return settle(this, made === undefined ? (made = wrapped(f, inner)) : made); },
      set(value) { settle(this, value); },
      enumerable: true,
      configurable: true,
    });
  };
  const part = (n, text) => {
    (parts[n] || (parts[n] = [])).push(text);
  };
  // A long string filled in from its pieces is the pieces joined by reference: the engine makes the whole string only
  // when it is read (a pass over all of it, and as much memory anew, in one task the page cannot break). The pieces
  // are kept on the string's record under the key Symbol.for("tovik:pieces"), by field name, for a reader that can
  // take the text a piece at a time.
  const joined = (pieces) => {
    let text = "";
    for (const p of pieces) text += p;
    return text;
  };
  const piecesKey = Symbol.for("tovik:pieces");
  const keepPieces = (o, key, pieces) => {
    if (!Object.prototype.hasOwnProperty.call(o, piecesKey))
      defineProperty(o, piecesKey, { value: {}, enumerable: false, configurable: true });
    o[piecesKey][key] = pieces;
  };
  const deliver = (event, fills, payload, restPart) => {
    const pieces = parts;
    const texts = pieces.map(joined);
    parts = [];
    if (restPart !== undefined) payload = parse(texts[restPart]);
    for (const f of fills) {
      const path = f.path;
      if (path.length === 0) { payload = f.part !== undefined ? texts[f.part] : wrapped(f, texts[f.quotes]); continue; }
      let o = payload;
      for (let i = 0; i < path.length - 1; i++) o = o[path[i]];
      const key = path[path.length - 1];
      if (f.part !== undefined) {
        o[key] = texts[f.part];
        if (pieces[f.part].length > 1) keepPieces(o, key, pieces[f.part]);
      } else wrappedLater(o, key, f, texts[f.quotes]);
    }
    dispatch(event, payload);
  };
  Object.defineProperty(window, "__TOVIK_IPC__", {
    value: Object.freeze({ invoke, listen, dispatch, part, deliver }),
    writable: false, configurable: false, enumerable: false,
  });
)JS";
  return keyed_page_script(kIpcHook, kMessageHandler, frame_key, kBody);
}

// One call as the page posted it: whether it came with the top frame's key, its command and its arguments.
struct PostedCall {
  bool top_frame = false;
  std::string command;
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
};

// What a posted text that is not a call is answered; a text nested too deep adds the reader's message,
// "invalid invoke message: nesting too deep at line {} column {}".
inline constexpr std::string_view kNotACall = "invalid invoke message";

// Whether a posted text came with the top frame's key.
inline bool has_frame_key(std::string_view text, std::string_view frame_key) {
  return !frame_key.empty() && text.starts_with(frame_key);
}

namespace detail {

inline Error not_a_call(const Error& reason) {
  if (json::nesting_too_deep(reason)) return Error::format("{}: {}", kNotACall, reason.text());
  return Error(std::string(kNotACall));
}

// The text after the key, if any.
inline std::string_view posted_json(std::string_view text, std::string_view frame_key) {
  if (has_frame_key(text, frame_key)) text.remove_prefix(frame_key.size());
  return text;
}

// The command of a posted call and nothing else: the last "cmd" member of the object, when a string.
struct PostedCommand {
  std::optional<std::string> cmd;
};

// Takes the "cmd" members and skips every other value without building anything of it.
class PostedCommandFrame final : public json::Frame {
 public:
  explicit PostedCommandFrame(PostedCommand& out) : out_(out) {}
  json::Step on(json::Event& e) override {
    if (e.kind == json::EventKind::Key) {
      at_cmd_ = *e.text == "cmd";
      return json::Step::done();
    }
    if (e.kind == json::EventKind::EndObject) return json::Step::close();
    if (at_cmd_) {
      if (e.kind == json::EventKind::String) out_.cmd = json::take_text(e);
      else out_.cmd.reset();
    }
    return json::skip_value(e);
  }

 private:
  PostedCommand& out_;
  bool at_cmd_ = false;
};

}  // namespace detail
}  // namespace tovik::shell

namespace tovik::json {
template <>
struct ValueReader<shell::detail::PostedCommand> {
  static std::string expected() { return "a call"; }
  static Step start(shell::detail::PostedCommand& out, Event& e) {
    if (e.kind != EventKind::BeginObject) return invalid_type(e, expected());
    return Step::open(std::make_unique<shell::detail::PostedCommandFrame>(out));
  }
};
}  // namespace tovik::json

namespace tovik::shell {

// Reads a posted text whole: a JSON object with a string "cmd" and, when it is an object, "args" (anything else
// there reads as no arguments). Fails with kNotACall when the text is not a call.
inline Result<PostedCall> read_posted_call(std::string_view text, std::string_view frame_key) {
  PostedCall call;
  call.top_frame = has_frame_key(text, frame_key);
  auto parsed = json::parse_tree<nlohmann::ordered_json>(detail::posted_json(text, frame_key));
  if (!parsed) return std::unexpected(detail::not_a_call(parsed.error()));
  auto& msg = *parsed;
  if (!msg.is_object()) return fail(std::string(kNotACall));
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return fail(std::string(kNotACall));
  call.command = cmd->get<std::string>();
  if (auto args = msg.find("args"); args != msg.end() && args->is_object()) call.args = std::move(*args);
  return call;
}

// Reads only the command of a posted text (the arguments stay empty), under the same rules and with the same
// errors as read_posted_call, without building anything of the rest: enough to check a call that may be refused.
inline Result<PostedCall> read_posted_command(std::string_view text, std::string_view frame_key) {
  PostedCall call;
  call.top_frame = has_frame_key(text, frame_key);
  std::string_view body = detail::posted_json(text, frame_key);
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // the whole read skips a byte-order mark too
  auto head = json::read_json<detail::PostedCommand>(body);
  if (!head) return std::unexpected(detail::not_a_call(head.error()));
  if (!head->cmd) return fail(std::string(kNotACall));
  call.command = std::move(*head->cmd);
  return call;
}

// Script that delivers one event to a page in one go (shell/event_delivery.h sends a long one in pieces).
// The same with the payload's JSON text already made.
inline std::string event_script_of_text(std::string_view event, std::string_view payload_text) {
  nlohmann::ordered_json name = std::string(event);
  std::string script = "window.__TOVIK_IPC__ && window.__TOVIK_IPC__.dispatch(" +
                       name.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ",";
  script += payload_text;
  script += ");";
  return script;
}
inline std::string event_script(std::string_view event, const nlohmann::ordered_json& payload) {
  return event_script_of_text(event, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// Set on the window of a page that was loaded again because its web process ended unasked: "memory" when it ran
// out of memory, else "crashed". Only the load right after the end has it; the page tells the user.
inline constexpr std::string_view kPageEndedGlobal = "__TOVIK_PAGE_ENDED__";
inline std::string page_ended_script(bool memory) {
  std::string script = "window.";
  script += kPageEndedGlobal;
  script += memory ? " = \"memory\";" : " = \"crashed\";";
  return script;
}

// The answer text for one call.
inline std::string answer_text(const nlohmann::ordered_json* ok, const std::string* err) {
  nlohmann::ordered_json a = nlohmann::ordered_json::object();
  if (ok) a["ok"] = *ok;
  else a["err"] = err ? *err : std::string();
  return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tovik::shell
