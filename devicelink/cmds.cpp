/*
 * Holds the command tables and the case-insensitive dictionary they are built from. Every store
 * goes through CommandDict::insert, which keys an entry by its descriptor's own upper-cased name,
 * and lookups upper-case their argument the same way, so both sides must keep using ascii_upper.
 * build_catalogue fills the general, laser and pilot tables, makes one TEC table per prefix from a
 * shared template, then copies them all into one combined table. catalogue runs it once and hands
 * out the same object from then on.
 */
#include "devicelink/cmds.h"

#include <stdexcept>

namespace devicelink {

std::string_view type_word(ValueType typ) {
  switch (typ) {
    case ValueType::Bool:
      return "bool";
    case ValueType::Int:
      return "int";
    case ValueType::Float:
      return "float";
    case ValueType::Str:
      return "str";
  }
  // Reached only by a number cast to ValueType that matches no enumerator.
  return "?";
}

std::string_view type_word(const CommandValue& value) {
  // The order must match the alternatives of CommandValue: a double has index 2 and so gives
  // Float. Reordering the variant without this array would give wrong words with no compile error.
  static constexpr ValueType kByIndex[] = {ValueType::Bool, ValueType::Int, ValueType::Float,
                                           ValueType::Str};
  return type_word(kByIndex[value.index()]);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Plain ranges instead of toupper keep the result independent of the locale, so keys cannot
    // change with it: "gs1" becomes "GS1" everywhere.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Command::Command(std::string name, ValueType typ, bool writeable, bool state)
    : name(std::move(name)), typ(typ), writeable(writeable), state(state) {}

std::string Command::str() const {
  std::string out = "<Command|name:";
  out += name;
  out += ",typ:";
  out += type_word(typ);
  out += writeable ? ",rw" : ",ro";
  out += state ? ",state>" : ",action>";
  return out;
}

std::ostream& operator<<(std::ostream& out, const Command& command) { return out << command.str(); }

CommandDict::CommandDict(std::initializer_list<Command> commands) {
  for (const auto& command : commands) insert(command);
}

CommandDict::CommandDict(const std::vector<Command>& commands) { extend(commands); }

CommandDict::CommandDict(const std::map<std::string, Command>& mapping) {
  for (const auto& [key, command] : mapping) insert(command);
}

void CommandDict::insert(const Command& command) {
  // A later command with the same upper-cased name replaces the earlier one. Only the key is
  // upper-cased; the stored descriptor keeps its name as written.
  _entries.insert_or_assign(ascii_upper(command.name), command);
}

void CommandDict::append(const Command& command) { insert(command); }

void CommandDict::extend(const std::vector<Command>& commands) {
  for (const auto& command : commands) append(command);
}

void CommandDict::set(std::string_view, const Command& command) { insert(command); }

// The reference points into the map: it stays valid while other entries come and go, but not once
// this one is erased, and a later insert under the same name changes what it shows.
const Command& CommandDict::at(std::string_view name) const {
  auto it = _entries.find(ascii_upper(name));
  // The exception carries the upper-cased name, not the caller's spelling.
  if (it == _entries.end()) throw std::out_of_range(ascii_upper(name));
  return it->second;
}

std::optional<Command> CommandDict::get(std::string_view name,
                                        std::optional<Command> fallback) const {
  auto it = _entries.find(ascii_upper(name));
  if (it == _entries.end()) return fallback;
  return it->second;
}

bool CommandDict::contains(std::string_view name) const {
  return _entries.find(ascii_upper(name)) != _entries.end();
}

void CommandDict::erase(std::string_view name) {
  auto it = _entries.find(ascii_upper(name));
  if (it == _entries.end()) throw std::out_of_range(ascii_upper(name));
  _entries.erase(it);
}

std::optional<Command> CommandDict::pop(std::string_view name, std::optional<Command> fallback) {
  auto it = _entries.find(ascii_upper(name));
  if (it == _entries.end()) return fallback;
  // Moved out first, because erase destroys the entry that the iterator points to.
  Command command = std::move(it->second);
  _entries.erase(it);
  return command;
}

void CommandDict::remove(std::string_view name) {
  auto it = _entries.find(ascii_upper(name));
  if (it != _entries.end()) _entries.erase(it);
}

// Keys come in the map's byte order, not in the order of insertion: digits sort before letters, so
// GM1 precedes GMC. values and items follow the same order, so equal indexes belong together.
std::vector<std::string> CommandDict::keys() const {
  std::vector<std::string> out;
  out.reserve(_entries.size());
  for (const auto& [key, command] : _entries) out.push_back(key);
  return out;
}

std::vector<Command> CommandDict::values() const {
  std::vector<Command> out;
  out.reserve(_entries.size());
  for (const auto& [key, command] : _entries) out.push_back(command);
  return out;
}

std::vector<std::pair<std::string, Command>> CommandDict::items() const {
  // Copies each entry, which also drops the const that the map puts on its keys.
  return {_entries.begin(), _entries.end()};
}

namespace {

constexpr bool yes = true;
constexpr bool no = false;
constexpr ValueType kBool = ValueType::Bool;
constexpr ValueType kInt = ValueType::Int;
constexpr ValueType kFloat = ValueType::Float;
constexpr ValueType kStr = ValueType::Str;

// Each row gives name, type, writeable and state. GMC is thus an action that takes a parameter,
// GVN a state that can only be read, and GD an action without a parameter.
CommandDict make_general() {
  return {
      {"GF", kFloat, yes, yes}, {"GFD", kFloat, yes, yes}, {"GX", kBool, yes, yes},
      {"GT", kFloat, no, yes},  {"GVS", kInt, no, yes},    {"GVT", kInt, no, yes},
      {"GVN", kInt, no, yes},   {"GS", kInt, no, yes},     {"GS1", kInt, no, yes},
      {"GM", kInt, no, yes},    {"GMC", kInt, yes, no},    {"GMS", kInt, yes, no},
      {"GMT", kInt, yes, no},   {"GM1", kInt, no, yes},    {"GM2", kInt, no, yes},
      {"GD", kStr, no, no},     {"GE", kInt, no, yes},
  };
}

CommandDict make_laser() {
  return {
      {"L", kBool, yes, yes},    {"LTM", kFloat, yes, yes},  {"LG", kBool, yes, yes},
      {"LCL", kFloat, yes, yes}, {"LCLM", kFloat, yes, yes}, {"LCT", kFloat, yes, yes},
      {"LCA", kFloat, no, yes},  {"LCB", kFloat, yes, yes},  {"LVA", kFloat, no, yes},
      {"LVC", kFloat, yes, yes}, {"LVIA", kFloat, no, yes},  {"LMDI", kBool, yes, yes},
      {"LMDX", kBool, yes, yes}, {"LMAX", kBool, yes, yes},  {"LMP", kFloat, yes, yes},
      {"LMW", kFloat, yes, yes}, {"LMDIC", kInt, yes, yes},  {"LE", kInt, no, yes},
      {"LMDIO", kInt, yes, yes}, {"LMDXN", kBool, yes, yes}, {"LZTR", kFloat, yes, yes},
      {"LPCA", kFloat, no, yes}, {"LAM", kInt, no, no},      {"LAM2", kInt, no, no},
      {"LAS", kInt, no, no},
  };
}

CommandDict make_pilot() {
  return {
      {"PL", kBool, yes, yes},
      {"PP", kInt, yes, yes},
  };
}

// Every TEC controller has the same commands, told apart by their prefix.
CommandDict make_tec(const std::string& prefix) {
  // Static, so the rows are built once and shared by the calls for all prefixes. Prefix "L" turns
  // TC into LTC, and prefix "3" turns it into 3TC.
  static const Command kTemplate[] = {
      {"TC", kBool, yes, yes},    {"TA", kFloat, no, yes},    {"TT", kFloat, yes, yes},
      {"TLU", kFloat, yes, yes},  {"TLL", kFloat, yes, yes},  {"TCA", kFloat, no, yes},
      {"TCF", kFloat, yes, yes},  {"TCL", kFloat, yes, yes},  {"TVT", kFloat, no, yes},
      {"TVA", kFloat, no, yes},   {"TCCK", kFloat, yes, yes}, {"TCCN", kFloat, yes, yes},
      {"TCCV", kFloat, yes, yes}, {"TSC0", kFloat, yes, yes}, {"TSC1", kFloat, yes, yes},
      {"TSC2", kFloat, yes, yes}, {"TSC3", kFloat, yes, yes}, {"TSE", kInt, yes, yes},
      {"TSM", kInt, yes, yes},    {"TCM", kInt, no, no},      {"TGS", kInt, no, no},
      {"TCMS", kInt, yes, no},    {"TCMC", kInt, yes, no},
  };
  CommandDict table;
  for (const auto& row : kTemplate) {
    table.append(Command(prefix + row.name, row.typ, row.writeable, row.state));
  }
  return table;
}

Catalogue build_catalogue() {
  Catalogue c;
  c.tecPrefixes = {"L", "C", "3", "4"};
  c.general = make_general();
  c.laser = make_laser();
  c.pilot = make_pilot();
  // '1' and '2' exist in the firmware but are not probed by the device model.
  static const char* const kAllTecPrefixes[] = {"L", "C", "3", "4", "1", "2"};
  // cmds.h binds tecL, tecC, tec3 and tec4 with at() during static initialisation, so dropping one
  // of those prefixes here would throw before main starts.
  for (const char* prefix : kAllTecPrefixes) c.tec.emplace(prefix, make_tec(prefix));
  // The combined table holds copies. No name occurs in two tables, so nothing is replaced and it
  // ends up with 17 + 25 + 2 + 6 * 23 = 182 entries; a new command that reuses a name would
  // silently replace the earlier one here.
  c.all.extend(c.general.values());
  c.all.extend(c.laser.values());
  c.all.extend(c.pilot.values());
  for (const char* prefix : kAllTecPrefixes) c.all.extend(c.tec.at(prefix).values());
  return c;
}

}  // namespace

const Catalogue& catalogue() {
  // Never destroyed: a detached worker may still look a command up while the
  // process exits.
  static const Catalogue& instance = *new Catalogue(build_catalogue());
  return instance;
}

}  // namespace devicelink
