// Command catalogue of the device's normal mode: what each command is called
// on the wire, what kind of value it answers with, and whether it can be set.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace devicelink {

// The kind of value a command answers with and accepts as its parameter.
enum class ValueType { Bool, Int, Float, Str };

// "bool", "int", "float" or "str".
std::string_view type_word(ValueType typ);

// A value sent to or read from the device.
using CommandValue = std::variant<bool, std::int64_t, double, std::string>;

// The type word of the value's own kind.
std::string_view type_word(const CommandValue& value);

// One command descriptor.
struct Command {
  std::string name;  // the text sent on the wire
  ValueType typ;     // decides how the device's answer is read
  bool writeable;    // accepts a new value as parameter
  bool state;        // true: a readable state of the device; false: an action

  Command(std::string name, ValueType typ, bool writeable = true, bool state = true);

  // "<Command|name:GF,typ:float,rw,state>"
  std::string str() const;

  bool operator==(const Command&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Command& command);

// A table of descriptors keyed by the upper-cased command name. Every name a
// caller passes is upper-cased first, so "gvn" and "GVN" are the same entry;
// a key given when storing is ignored in favour of the descriptor's own name.
// Only Command values can be stored: the interface accepts nothing else.
class CommandDict {
 public:
  using Entries = std::map<std::string, Command, std::less<>>;

  CommandDict() = default;
  CommandDict(std::initializer_list<Command> commands);
  explicit CommandDict(const std::vector<Command>& commands);
  // The mapping's keys are ignored: each value is stored under its own name.
  explicit CommandDict(const std::map<std::string, Command>& mapping);

  void insert(const Command& command);
  void append(const Command& command);
  void extend(const std::vector<Command>& commands);
  // Stores command under its own upper-cased name; key is ignored.
  void set(std::string_view key, const Command& command);

  // Throws std::out_of_range for a name that is not present.
  const Command& at(std::string_view name) const;
  const Command& operator[](std::string_view name) const { return at(name); }
  // The entry, or fallback when the name is not present.
  std::optional<Command> get(std::string_view name,
                             std::optional<Command> fallback = std::nullopt) const;
  bool contains(std::string_view name) const;
  bool has_key(std::string_view name) const { return contains(name); }

  // Throws std::out_of_range for a name that is not present.
  void erase(std::string_view name);
  // Removes and returns the entry; fallback when the name is not present.
  std::optional<Command> pop(std::string_view name, std::optional<Command> fallback = std::nullopt);
  // Removes the entry if present.
  void remove(std::string_view name);

  std::vector<std::string> keys() const;
  std::vector<Command> values() const;
  std::vector<std::pair<std::string, Command>> items() const;
  std::size_t size() const { return _entries.size(); }
  bool empty() const { return _entries.empty(); }
  Entries::const_iterator begin() const { return _entries.begin(); }
  Entries::const_iterator end() const { return _entries.end(); }

 private:
  Entries _entries;
};

// ASCII letters a to z become A to Z; nothing else changes.
std::string ascii_upper(std::string_view text);

// Every table of the catalogue, built once on first use and never changed.
struct Catalogue {
  std::vector<std::string> tecPrefixes;  // the TEC prefixes the device model probes
  CommandDict general;
  CommandDict laser;
  CommandDict pilot;
  std::map<std::string, CommandDict> tec;  // by one-character prefix, exact match
  CommandDict all;
};

// Built on the first call (thread-safe); read-only afterwards.
const Catalogue& catalogue();

// The catalogue's tables by name. tecL..tec4 are the tec entries themselves,
// not copies; prefixes '1' and '2' are only reachable through tec and all.
inline const std::vector<std::string>& tecPrefixes = catalogue().tecPrefixes;
inline const CommandDict& general = catalogue().general;
inline const CommandDict& laser = catalogue().laser;
inline const CommandDict& pilot = catalogue().pilot;
inline const std::map<std::string, CommandDict>& tec = catalogue().tec;
inline const CommandDict& tecL = catalogue().tec.at("L");
inline const CommandDict& tecC = catalogue().tec.at("C");
inline const CommandDict& tec3 = catalogue().tec.at("3");
inline const CommandDict& tec4 = catalogue().tec.at("4");
inline const CommandDict& all = catalogue().all;

}  // namespace devicelink
