// A small YAML document model on libyaml: an ordered tree that reads and writes the agent's configuration.
//
// Reading resolves plain scalars the way a YAML 1.1 reader (the agent's) does: "yes" and "off" are booleans,
// "0777" is an octal integer, "1.10" a float, "2001-12-14" a timestamp. A plain scalar read from text keeps its
// exact text and is written back plain, so it means the same after a round trip. Strings made in code are
// quoted whenever a YAML 1.1 or 1.2 reader would take them for another type.
//
// Reading is in core/yaml_reader.h, the YAML 1.1 resolution of plain scalars in core/yaml_scalar.h.
//
// Thread-safety: a Value is a plain value type; distinct values may be used from distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovik::yaml {

enum class Kind { Null, Bool, Int, Float, Timestamp, String, Sequence, Mapping, Tagged };

class Value;
struct MapEntry;
using Sequence = std::vector<Value>;

// Keys in insertion order. Lookups (and so insert) are linear: configuration files are small, and edits touch a
// few keys. The reader indexes the keys of the mappings it builds itself, so reading stays linear in the keys.
class Mapping {
 public:
  Mapping();
  Mapping(const Mapping&);
  Mapping(Mapping&&) noexcept;
  Mapping& operator=(const Mapping&);
  Mapping& operator=(Mapping&&) noexcept;
  ~Mapping();

  std::size_t size() const;
  bool empty() const;

  // The value under a key, or null when absent. The string_view form matches untagged string keys only.
  Value* find(std::string_view key);
  const Value* find(std::string_view key) const;
  Value* find(const Value& key);
  const Value* find(const Value& key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // An existing key gets its value replaced where it stands; a new key goes at the end. Answers the stored value.
  Value& insert(Value key, Value value);
  Value& insert(std::string_view key, Value value);
  // Puts a key at the end without looking for it: for a caller that keeps its own index of the keys and knows
  // this one is not there yet (the reader). A key put twice this way is stored twice.
  Value& append_absent(Value key, Value value);

  // Takes the key's entry out and moves the last entry into its place (the order of the rest may change).
  // Answers whether the key was there.
  bool swap_remove(std::string_view key);
  // Takes the key's entry out and keeps the order of the rest.
  bool shift_remove(std::string_view key);

  std::vector<MapEntry>::iterator begin();
  std::vector<MapEntry>::iterator end();
  std::vector<MapEntry>::const_iterator begin() const;
  std::vector<MapEntry>::const_iterator end() const;

  friend bool operator==(const Mapping&, const Mapping&);

 private:
  std::vector<MapEntry> entries_;
};

class Value {
 public:
  Value() = default;  // null

  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(std::int64_t i);
  static Value real(double d);
  static Value string(std::string s);
  static Value sequence(Sequence items = {});
  static Value mapping(Mapping m = {});
  static Value tagged(std::string tag, Value inner);
  // A plain (unquoted) scalar as written in a document, resolved as a YAML 1.1 reader does.
  static Value plain(std::string text);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_tagged() const { return kind_ == Kind::Tagged; }
  bool is_scalar() const { return kind_ != Kind::Sequence && kind_ != Kind::Mapping && kind_ != Kind::Tagged; }

  // Typed views; null or empty when the value is of another kind (tags are not looked through).
  const std::string* as_string() const { return kind_ == Kind::String ? &text_ : nullptr; }
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_int() const;  // empty also when an integer does not fit 64 bits
  std::optional<double> as_float() const;
  Mapping* as_mapping() { return kind_ == Kind::Mapping ? &map_ : nullptr; }
  const Mapping* as_mapping() const { return kind_ == Kind::Mapping ? &map_ : nullptr; }
  Sequence* as_sequence() { return kind_ == Kind::Sequence ? &items_ : nullptr; }
  const Sequence* as_sequence() const { return kind_ == Kind::Sequence ? &items_ : nullptr; }

  // A scalar's text as it is written (a string's contents; a number's digits as read). Empty for collections.
  const std::string& scalar_text() const;
  // Whether the scalar is written without quotes (it was read that way, or it is a null, boolean or number).
  bool written_plain() const { return plain_; }

  // A tagged value's tag (as resolved: "!local" or "tag:yaml.org,2002:binary") and inner value.
  const std::string& tag() const;
  Value* tagged_value() { return kind_ == Kind::Tagged ? &items_.front() : nullptr; }
  const Value* tagged_value() const { return kind_ == Kind::Tagged ? &items_.front() : nullptr; }
  // The value with every enclosing tag looked through.
  Value& untagged();
  const Value& untagged() const;

  // Equality of meaning: scalars by kind and value, collections element by element in order, tags exactly.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool plain_ = true;
  bool b_ = false;
  bool int_fits_ = false;
  std::int64_t i_ = 0;
  double f_ = 0;
  std::string text_;  // a scalar's text, or a tagged value's tag
  Sequence items_;    // a sequence's elements, or a tagged value's one inner value
  Mapping map_;
};

struct MapEntry {
  Value key;
  Value value;
};

// Writes the value as one block-style document (two-space indentation, no line folding, UTF-8 unescaped).
Result<std::string> emit(const Value& value);

}  // namespace tovik::yaml
