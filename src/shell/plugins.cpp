/*
 * Turns a page's plugin calls into calls on the opener, dialogs, stores, deep links and the shell
 * itself. register_plugin_commands passes each service it has to an add_ function, which binds
 * handlers to command names; those handlers share ownership of the service, so the Plugins struct
 * need not outlive registration. A handler reads its arguments through PluginArgs, calls the
 * service and answers through the Responder, either before returning or, for dialogs, from a
 * callback.
 */
#include "shell/plugins.h"

namespace tovik::shell {
namespace {

// Reads a plugin command's arguments by key.
class PluginArgs {
 public:
  // Holds inv by reference, so a PluginArgs must not outlive its invocation; no dialog callback
  // captures one.
  PluginArgs(const Invocation& inv) : inv_(inv) {}

  Result<std::string> string(const char* key) const {
    auto v = find(key);
    if (!v) return fail("{} missing required key {}", inv_.command, key);
    if (!v->is_string()) return fail("invalid args `{}` for command `{}`: expected a string", key, inv_.command);
    return v->get<std::string>();
  }
  Result<std::optional<std::string>> opt_string(const char* key) const {
    auto v = find(key);
    // Absent and null both give an empty optional inside a success, whereas string() refuses null
    // as a wrong type. Callers therefore test twice: the Result, then the optional.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail("invalid args `{}` for command `{}`: expected a string", key, inv_.command);
    return std::optional<std::string>(v->get<std::string>());
  }
  // A lone string counts as a list of one: "a.txt" gives ["a.txt"]. An element that is not a
  // string refuses the whole list, so a caller never acts on part of it.
  Result<std::vector<std::string>> strings(const char* key) const {
    auto v = find(key);
    if (!v) return fail("{} missing required key {}", inv_.command, key);
    std::vector<std::string> out;
    if (v->is_string()) {
      out.push_back(v->get<std::string>());
      return out;
    }
    if (!v->is_array())
      return fail("invalid args `{}` for command `{}`: expected a list of strings", key, inv_.command);
    for (const auto& s : *v) {
      if (!s.is_string())
        return fail("invalid args `{}` for command `{}`: expected a list of strings", key, inv_.command);
      out.push_back(s.get<std::string>());
    }
    return out;
  }
  // The fallback stands in for an absent or null key only. 2.0 parses as a floating-point number,
  // so it is refused, not converted.
  Result<int> integer(const char* key, int fallback) const {
    auto v = find(key);
    if (!v || v->is_null()) return fallback;
    if (!v->is_number_integer())
      return fail("invalid args `{}` for command `{}`: expected an integer", key, inv_.command);
    return v->get<int>();
  }
  Result<nlohmann::ordered_json> value(const char* key) const {
    auto v = find(key);
    if (!v) return fail("{} missing required key {}", inv_.command, key);
    return *v;
  }
  // Points into inv_.args, so the result outlives a temporary PluginArgs but not the invocation. A
  // payload that is not an object has no keys: required ones are then reported missing and
  // optional ones count as absent.
  const nlohmann::ordered_json* find(const char* key) const {
    if (!inv_.args.is_object()) return nullptr;
    auto it = inv_.args.find(key);
    return it == inv_.args.end() ? nullptr : &*it;
  }

 private:
  const Invocation& inv_;
};

void answer(Responder& r, Result<nlohmann::ordered_json> result) { r.respond(std::move(result)); }

// Reads leniently: an option that is missing or of the wrong type keeps its FileDialogOptions
// default and does not fail the call.
FileDialogOptions file_options(const nlohmann::ordered_json* o) {
  FileDialogOptions f;
  if (!o || !o->is_object()) return f;
  if (auto t = o->find("title"); t != o->end() && t->is_string()) f.title = t->get<std::string>();
  if (auto p = o->find("defaultPath"); p != o->end() && p->is_string()) f.default_path = p->get<std::string>();
  if (auto m = o->find("multiple"); m != o->end() && m->is_boolean()) f.multiple = m->get<bool>();
  if (auto d = o->find("directory"); d != o->end() && d->is_boolean()) f.directory = d->get<bool>();
  if (auto fl = o->find("filters"); fl != o->end() && fl->is_array()) {
    for (const auto& entry : *fl) {
      if (!entry.is_object()) continue;
      // An entry without a usable name or extensions still becomes a filter, with that part left
      // at its default. {"name": "Images", "extensions": ["png", 5]} gives Images with png alone.
      FileFilter filter;
      if (auto n = entry.find("name"); n != entry.end() && n->is_string()) filter.name = n->get<std::string>();
      if (auto e = entry.find("extensions"); e != entry.end() && e->is_array())
        for (const auto& x : *e)
          if (x.is_string()) filter.extensions.push_back(x.get<std::string>());
      f.filters.push_back(std::move(filter));
    }
  }
  return f;
}

// The opener's scope: what the permission table allows it to open ("url" or "path" entries).
bool opener_allows(const Invocation& inv, std::string_view field, std::string_view value) {
  // Without an authority, or without an opener scope in it, nothing may be opened.
  // route_invocation sets inv.authority before a handler runs, so the scope comes from the same
  // table that let the call through.
  const context::ScopeLists* scope = inv.authority ? inv.authority->global_scope("opener") : nullptr;
  return scope && context::scope_allows(*scope, field, value);
}

void add_opener(PluginCommands& c, std::shared_ptr<Opener> opener) {
  c.add("plugin:opener|open_url", [opener](Shell&, Invocation& inv, Responder& r) {
    PluginArgs a(inv);
    auto url = a.string("url");
    auto with = a.opt_string("with");
    if (!url) return answer(r, std::unexpected(url.error()));
    if (!with) return answer(r, std::unexpected(with.error()));
    // Both arguments are validated before the scope is asked, so a malformed call gets an argument
    // error and not a refusal.
    if (!opener_allows(inv, "url", *url)) return r.reject("Not allowed to open url " + *url);
    answer(r, transform(opener->open_url(*url, *with), [] { return nlohmann::ordered_json(nullptr); }));
  });
  c.add("plugin:opener|open_path", [opener](Shell&, Invocation& inv, Responder& r) {
    PluginArgs a(inv);
    auto path = a.string("path");
    auto with = a.opt_string("with");
    if (!path) return answer(r, std::unexpected(path.error()));
    if (!with) return answer(r, std::unexpected(with.error()));
    if (!opener_allows(inv, "path", *path)) return r.reject("Not allowed to open path " + *path);
    answer(r, transform(opener->open_path(*path, *with), [] { return nlohmann::ordered_json(nullptr); }));
  });
  c.add("plugin:opener|reveal_item_in_dir", [opener](Shell&, Invocation& inv, Responder& r) {
    auto paths = PluginArgs(inv).strings("paths");
    if (!paths) return answer(r, std::unexpected(paths.error()));
    // Stops at the first failure and answers with it; the items before it have been handled by
    // then. An empty list answers null.
    for (const auto& p : *paths)
      if (auto done = opener->reveal_item(p); !done) return answer(r, std::unexpected(done.error()));
    answer(r, nlohmann::ordered_json(nullptr));
  });
}

void add_dialogs(PluginCommands& c, std::shared_ptr<Dialogs> dialogs) {
  c.add("plugin:dialog|open", [dialogs](Shell&, Invocation& inv, Responder& r) {
    auto options = file_options(PluginArgs(inv).find("options"));
    options.parent_window = inv.window;
    bool multiple = options.multiple;
    // The callback owns a copy of the responder because it may run after this handler has
    // returned. Each copy can answer on its own, so the handler must not answer through r as well.
    // The lambda is mutable because resolve empties the responder.
    dialogs->pick_open(std::move(options), [r, multiple](std::optional<std::vector<std::string>> paths) mutable {
      if (!paths) return r.resolve(nullptr);
      // The answer's shape follows the request: with multiple, even one file comes as a list,
      // ["/a"]; otherwise the page gets the plain string "/a". No selection at all has already
      // been answered with null.
      if (multiple) return r.resolve(*paths);
      r.resolve(paths->empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(paths->front()));
    });
  });
  c.add("plugin:dialog|save", [dialogs](Shell&, Invocation& inv, Responder& r) {
    auto options = file_options(PluginArgs(inv).find("options"));
    options.parent_window = inv.window;
    dialogs->pick_save(std::move(options), [r](std::optional<std::string> path) mutable {
      r.resolve(path ? nlohmann::ordered_json(*path) : nlohmann::ordered_json(nullptr));
    });
  });
  c.add("plugin:dialog|message", [dialogs](Shell&, Invocation& inv, Responder& r) {
    PluginArgs a(inv);
    auto message = a.string("message");
    if (!message) return answer(r, std::unexpected(message.error()));
    MessageDialogOptions o;
    o.message = *message;
    o.parent_window = inv.window;
    // The test needs both a successful read and a value, so a title, kind or buttons of the wrong
    // type is passed over and the default stays. Only message can fail the call.
    if (auto t = a.opt_string("title"); t && *t) o.title = **t;
    if (auto k = a.opt_string("kind"); k && *k) o.kind = **k;
    if (auto b = a.opt_string("buttons"); b && *b) {
      if (**b == "OkCancel") o.buttons = MessageButtons::OkCancel;
      if (**b == "YesNo") o.buttons = MessageButtons::YesNo;
    }
    dialogs->message(std::move(o), [r](bool ok) mutable { r.resolve(ok); });
  });
}

void add_process(PluginCommands& c) {
  c.add("plugin:process|exit", [](Shell& shell, Invocation& inv, Responder& r) {
    auto code = PluginArgs(inv).integer("code", 0);
    if (!code) return answer(r, std::unexpected(code.error()));
    // Answered first, because exit ends the event loop and a later answer might not reach the
    // page. A code of the wrong type has returned above, leaving the program running.
    r.resolve(nullptr);
    shell.exit(*code);
  });
  c.add("plugin:process|restart", [](Shell& shell, Invocation&, Responder& r) {
    r.resolve(nullptr);
    shell.restart();
  });
}

void add_deep_links(PluginCommands& c, std::shared_ptr<DeepLinks> links) {
  c.add("plugin:deep-link|get_current", [links](Shell&, Invocation&, Responder& r) {
    auto current = links->current();
    r.resolve(current ? nlohmann::ordered_json(*current) : nlohmann::ordered_json(nullptr));
  });
}

void add_store(PluginCommands& c, std::shared_ptr<StoreRegistry> stores) {
  // Every store command names its store file by "path".
  auto with_store = [stores](auto body) {
    return [stores, body](Shell&, Invocation& inv, Responder& r) {
      PluginArgs a(inv);
      auto path = a.string("path");
      if (!path) return answer(r, std::unexpected(path.error()));
      auto store = stores->open(*path);
      if (!store) return answer(r, std::unexpected(store.error()));
      answer(r, body(**store, a));
    };
  };
  c.add("plugin:store|get", with_store([](Store& s, const PluginArgs& a) -> Result<nlohmann::ordered_json> {
          auto key = TRY(a.string("key"));
          auto v = TRY(s.get(key));
          // The flag tells a null value from a missing key: [null, true] against [null, false].
          return v ? nlohmann::ordered_json::array({*v, true}) : nlohmann::ordered_json::array({nullptr, false});
        }));
  c.add("plugin:store|set", with_store([](Store& s, const PluginArgs& a) -> Result<nlohmann::ordered_json> {
          auto key = TRY(a.string("key"));
          auto value = TRY(a.value("value"));
          TRY(s.set(key, std::move(value)));
          return nlohmann::ordered_json(nullptr);
        }));
  c.add("plugin:store|has", with_store([](Store& s, const PluginArgs& a) -> Result<nlohmann::ordered_json> {
          auto key = TRY(a.string("key"));
          // Asks whether a value came back, not what it is, so a null value still answers true.
          return nlohmann::ordered_json(TRY(s.get(key)).has_value());
        }));
  c.add("plugin:store|delete", with_store([](Store& s, const PluginArgs& a) -> Result<nlohmann::ordered_json> {
          auto key = TRY(a.string("key"));
          return nlohmann::ordered_json(TRY(s.remove(key)));
        }));
  c.add("plugin:store|clear", with_store([](Store& s, const PluginArgs&) -> Result<nlohmann::ordered_json> {
          TRY(s.clear());
          return nlohmann::ordered_json(nullptr);
        }));
  c.add("plugin:store|entries", with_store([](Store& s, const PluginArgs&) -> Result<nlohmann::ordered_json> {
          // Kept in a variable because items() only refers to the object it walks; a temporary
          // would be gone before the loop ran.
          auto all = TRY(s.entries());
          nlohmann::ordered_json out = nlohmann::ordered_json::array();
          // Each pair becomes a two-element list, so {"a": 1, "b": 2} gives [["a", 1], ["b", 2]].
          for (auto& [k, v] : all.items()) out.push_back(nlohmann::ordered_json::array({k, v}));
          return out;
        }));
  c.add("plugin:store|keys", with_store([](Store& s, const PluginArgs&) -> Result<nlohmann::ordered_json> {
          auto all = TRY(s.entries());
          nlohmann::ordered_json out = nlohmann::ordered_json::array();
          for (auto& [k, v] : all.items()) out.push_back(k);
          return out;
        }));
  c.add("plugin:store|values", with_store([](Store& s, const PluginArgs&) -> Result<nlohmann::ordered_json> {
          auto all = TRY(s.entries());
          nlohmann::ordered_json out = nlohmann::ordered_json::array();
          for (auto& [k, v] : all.items()) out.push_back(v);
          return out;
        }));
  // Every change is already on disk.
  c.add("plugin:store|save", with_store([](Store&, const PluginArgs&) -> Result<nlohmann::ordered_json> {
          return nlohmann::ordered_json(nullptr);
        }));
  c.add("plugin:store|length", with_store([](Store& s, const PluginArgs&) -> Result<nlohmann::ordered_json> {
          return nlohmann::ordered_json(TRY(s.entries()).size());
        }));
  c.add("plugin:store|reload", with_store([](Store& s, const PluginArgs&) -> Result<nlohmann::ordered_json> {
          TRY(s.reload());
          return nlohmann::ordered_json(nullptr);
        }));
}

}  // namespace

// A null service is skipped together with its module name, so a permitted call to it is answered
// "plugin store not found" and not "Command get not found", unless add_module registers the name.
// plugins itself must not be null.
void register_plugin_commands(PluginCommands& commands, std::shared_ptr<Plugins> plugins) {
  if (plugins->opener) add_opener(commands, plugins->opener);
  if (plugins->dialogs) add_dialogs(commands, plugins->dialogs);
  if (plugins->stores) add_store(commands, plugins->stores);
  if (plugins->deep_links) add_deep_links(commands, plugins->deep_links);
  if (!plugins->app_version.empty())
    commands.add("plugin:app|version",
                 [version = plugins->app_version](Shell&, Invocation&, Responder& r) { r.resolve(version); });
  // Needs no service object, only the Shell each handler is given, so these commands are added
  // whatever plugins holds.
  add_process(commands);
}

}  // namespace tovik::shell
