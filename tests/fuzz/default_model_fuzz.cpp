// A random-input driver for the default-model edit of config.yaml (auth/default_model_edit.h).
//
//   fuzz_default_model [COUNT [SEED]]      (COUNT 1000000 and SEED 1 when not given)
//
// Each input is a config.yaml text made of random pieces: nested "model:" blocks, block scalars (every chomping and
// indentation indicator) whose lines mention "model:" and "default:", keys that begin with "model", flow forms,
// anchors and aliases, comments at any column, tabs, CRLF line ends, a missing final line break, and random bytes
// inserted or removed. Every edit the function answers with a text is read back with the YAML reader and checked by
// a walk of its own, independent of the function's check: every leaf of the document other than model.default (and
// the older form's scalar at "model") is the same before and after, and model.default reads as the model. The
// driver stops at the first input that fails, printing it; else it prints how many inputs were set, refused and
// unreadable as read.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "auth/default_model_edit.h"
#include "core/yaml_document.h"
#include "core/yaml_reader.h"

namespace {

using tovik::yaml::Kind;
using tovik::yaml::Value;

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    const int entries = pick(0, 6);
    std::vector<std::string> used;
    for (int i = 0; i < entries; ++i) {
      if (chance(10)) out += comment(pick(0, 4));
      if (chance(10)) out += "\n";
      out += entry(0, unused(used, [&] { return pick(0, 2) == 0 ? top_key() : key(); }));
    }
    if (chance(15)) out = crlf(out);
    if (chance(10) && !out.empty()) out.pop_back();
    if (chance(20)) mutate(out);
    return out;
  }

  std::string model() {
    static const char* models[] = {"lumeral/claude-x", "a\"b/c\\d", "p/m: x", "p/#m", "\xc3\xa9/\xc3\xbc", "x/y z"};
    return models[pick(0, 5)];
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(int percent) { return pick(0, 99) < percent; }
  std::string spaces(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

  // A key the mapping does not hold yet (most of the time: a repeated key makes the text unreadable).
  template <typename Make>
  std::string unused(std::vector<std::string>& used, Make make) {
    std::string k = make();
    for (int tries = 0; tries < 8 && chance(95); ++tries) {
      std::string bare = k;
      std::erase_if(bare, [](char c) { return c == '"' || c == '\'' || c == ' '; });
      if (std::find(used.begin(), used.end(), bare) == used.end()) {
        used.push_back(bare);
        return k;
      }
      k = make();
    }
    return k;
  }

  std::string top_key() {
    static const char* keys[] = {"model",          "model",  "model",     "\"model\"",     "model ", "'model'",
                                 "model:fallback", "models", "auxiliary", "system_prompt", "default"};
    return keys[pick(0, 10)];
  }
  std::string key() {
    static const char* keys[] = {"model", "default", "provider", "vision", "default", "prompt", "model:x", "a", "b"};
    return keys[pick(0, 8)];
  }
  std::string comment(int indent) { return spaces(indent) + "# model: default: x\n"; }

  std::string plain() {
    static const char* values[] = {
        "a",   "anthropic/x", "yes", "0777", "1.10",    "~",    "null", "\"q\"", "'s'",          "\"a\\nb\"",
        "x#y", "x # c",       "*a",  "&a v", "!!str s", "!t v", "[a]",  "{}",    "{default: d}", "{default: d, p: q}",
        "[]",  "\"model:\""};
    return values[pick(0, 21)];
  }

  std::string block_scalar(int indent) {
    static const char* heads[] = {"|", "|-", "|+", ">", ">-", ">+", "|2", "|1-", "| # c"};
    std::string out = std::string(heads[pick(0, 8)]) + "\n";
    const int inner = indent + pick(1, 3);
    const int lines = pick(0, 4);
    static const char* texts[] = {"model:", "default: x", "text", "  model: more", "# not a comment", "", "- item"};
    for (int i = 0; i < lines; ++i) {
      const std::string t = texts[pick(0, 6)];
      out += t.empty() ? "\n" : spaces(inner) + t + "\n";
    }
    return out;
  }

  std::string entry(int indent, const std::string& k) {
    std::string out = spaces(indent) + k + ":";
    if (chance(8)) out += " &a";
    if (chance(3)) out += " !!map";
    const int form = depth_ > 3 ? pick(0, 1) : pick(0, 5);
    switch (form) {
      case 0:
        return out + " " + plain() + (chance(10) ? "  # c" : "") + "\n";
      case 1:
        return out + " " + block_scalar(indent);
      case 2:
      case 3: {
        out += chance(10) ? "  # block\n" : "\n";
        const int inner = indent + pick(1, 4);
        const int children = pick(0, 4);
        std::vector<std::string> used;
        ++depth_;
        for (int i = 0; i < children; ++i) {
          if (chance(10)) out += comment(pick(0, inner + 2));
          if (chance(5)) out += "\n";
          out += entry(inner, unused(used, [&] { return key(); }));
        }
        --depth_;
        return out;
      }
      case 4: {
        out += "\n";
        const int inner = indent + pick(0, 2);
        for (int i = pick(1, 3); i > 0; --i) out += spaces(inner) + "- " + plain() + "\n";
        return out;
      }
      default:
        return out + " {default: a,\n" + spaces(indent + 2) + "provider: p}\n";
    }
  }

  static std::string crlf(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  }

  void mutate(std::string& s) {
    static const char bytes[] = {' ', '\t', ':', '#', '\n', '"', '\'', '-', '|', '{', '&', '*'};
    for (int i = pick(1, 3); i > 0; --i) {
      const std::size_t at = s.empty() ? 0 : static_cast<std::size_t>(pick(0, static_cast<int>(s.size())));
      if (chance(50) && at < s.size()) s.erase(at, 1);
      else s.insert(at, 1, bytes[pick(0, 11)]);
    }
  }

  std::mt19937_64 rng_;
  int depth_ = 0;
};

// Every leaf of the document by its path (keys joined with \x1f), with its kind and text; empty collections are
// leaves too, so that a collection emptied or dropped shows.
void leaves(const Value& v, const std::string& path, std::map<std::string, std::string>& out) {
  if (const auto* m = v.as_mapping()) {
    if (m->empty()) out[path] = "{}";
    for (const auto& [k, child] : *m) {
      std::string name = k.is_scalar() ? std::to_string(static_cast<int>(k.kind())) + ":" + k.scalar_text() : "?";
      leaves(child, path + "\x1f" + name, out);
    }
    return;
  }
  if (const auto* s = v.as_sequence()) {
    if (s->empty()) out[path] = "[]";
    for (std::size_t i = 0; i < s->size(); ++i) leaves((*s)[i], path + "\x1f#" + std::to_string(i), out);
    return;
  }
  if (v.is_tagged()) {
    leaves(*v.tagged_value(), path + "\x1f!" + v.tag(), out);
    return;
  }
  out[path] = std::to_string(static_cast<int>(v.kind())) + ":" + (v.is_null() ? "" : v.scalar_text());
}

// The leaves of everything but the default model: model.default, and "model" itself (the older form's scalar, a
// null, or the block's own marker when it holds nothing else).
std::map<std::string, std::string> other_leaves(const Value& doc) {
  std::map<std::string, std::string> out;
  if (!doc.is_null()) leaves(doc, "", out);
  const std::string model = "\x1f" + std::to_string(static_cast<int>(Kind::String)) + ":model";
  const std::string model_default = model + "\x1f" + std::to_string(static_cast<int>(Kind::String)) + ":default";
  std::erase_if(out, [&](const auto& leaf) {
    return leaf.first == model || leaf.first == model_default || leaf.first.starts_with(model_default + "\x1f");
  });
  return out;
}

std::string shown(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

[[noreturn]] void failed(const char* why, const std::string& before, const std::string& after) {
  std::printf("FAILED: %s\n--- before\n%s\n--- after\n%s\n", why, shown(before).c_str(), shown(after).c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const long long count = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  // A third argument: print the readable inputs refused for a reason that begins with it.
  const std::string show = argc > 3 ? argv[3] : "";
  Gen gen(seed);
  long long set = 0, refused = 0, unreadable = 0, refused_readable = 0;
  std::map<std::string, long long> reasons;
  for (long long i = 0; i < count; ++i) {
    const std::string before = gen.document();
    const std::string model = gen.model();
    const auto before_doc = tovik::yaml::parse(before);
    if (!before_doc) ++unreadable;
    auto edited = tovik::auth::set_default_model(before, model);
    if (!edited) {
      ++refused;
      if (before_doc) {
        ++refused_readable;
        const std::string& why = edited.error().text();
        ++reasons[why.substr(0, why.find_first_of(":{"))];
        if (!show.empty() && why.starts_with(show)) std::printf("--- %s\n%s\n", why.c_str(), shown(before).c_str());
      }
      continue;
    }
    if (!before_doc) failed("an unreadable text was edited", before, *edited);
    const auto after_doc = tovik::yaml::parse(*edited);
    if (!after_doc || !after_doc->is_mapping()) failed("the edited text does not read", before, *edited);
    const Value* m = after_doc->as_mapping()->find("model");
    const Value* d = m && m->is_mapping() ? m->as_mapping()->find("default") : nullptr;
    if (d == nullptr || d->as_string() == nullptr || *d->as_string() != model)
      failed("model.default is not the model", before, *edited);
    if (other_leaves(*before_doc) != other_leaves(*after_doc))
      failed("another key was lost or changed", before, *edited);
    ++set;
  }
  std::printf("inputs %lld (seed %llu): default set %lld, refused %lld (%lld of them readable as read, %lld not)\n",
              count, static_cast<unsigned long long>(seed), set, refused, refused_readable, unreadable);
  for (const auto& [why, n] : reasons) std::printf("  refused, readable: %-60s %lld\n", why.c_str(), n);
  std::printf("no input lost or changed another key\n");
  return 0;
}
