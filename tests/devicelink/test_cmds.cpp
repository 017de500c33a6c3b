// The command catalogue and its case-insensitive table.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>

#include "devicelink/cmds.h"

namespace {

using devicelink::Command;
using devicelink::CommandDict;
using devicelink::ValueType;

// The sizes have to add up: 17 + 25 + 2 + 6 * 23 = 182. A name present in two tables would be
// stored once in the whole and make it smaller. Six TEC tables exist, but tecPrefixes lists only
// four of them, so prefixes 1 and 2 are in the catalogue without being in that list.
TEST(Catalogue, TablesHoldTheirCommandsOnce) {
  EXPECT_EQ(devicelink::general.size(), 17u);
  EXPECT_EQ(devicelink::laser.size(), 25u);
  EXPECT_EQ(devicelink::pilot.size(), 2u);
  ASSERT_EQ(devicelink::tec.size(), 6u);
  for (const auto& [prefix, table] : devicelink::tec) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(table.size(), 23u);
    // The leading prefix character keeps equal commands of different controllers apart, as in
    // LTCMC and 1TCMC.
    for (const auto& [key, command] : table) EXPECT_EQ(key.substr(0, 1), prefix);
  }
  // Nothing replaced anything: the module tables add up to the whole.
  EXPECT_EQ(devicelink::all.size(), 182u);
  EXPECT_EQ(devicelink::tecPrefixes, (std::vector<std::string>{"L", "C", "3", "4"}));
}

// Goes from the module tables to the whole one: each entry has to be found there with an equal
// descriptor. As no name is in two tables, the matching count then shows that the whole table
// holds nothing else.
TEST(Catalogue, AllHoldsEveryModuleTableIncludingUnprobedPrefixes) {
  std::size_t seen = 0;
  for (const auto* table : {&devicelink::general, &devicelink::laser, &devicelink::pilot}) {
    for (const auto& [key, command] : *table) {
      EXPECT_EQ(devicelink::all.at(key), command) << key;
      ++seen;
    }
  }
  for (const auto& [prefix, table] : devicelink::tec) {
    for (const auto& [key, command] : table) {
      EXPECT_EQ(devicelink::all.at(key), command) << key;
      ++seen;
    }
  }
  EXPECT_EQ(seen, devicelink::all.size());
  // These prefixes are missing from tecPrefixes, yet their commands still have to be found by
  // name.
  for (const char* name : {"1TC", "1TCMC", "2TC", "2TCMC"})
    EXPECT_TRUE(devicelink::all.contains(name));
}

// Compares addresses, not contents, so an alias that was a copy of its table would fail even with
// equal entries.
TEST(Catalogue, AliasesAreTheTecTablesThemselves) {
  EXPECT_EQ(&devicelink::tecL, &devicelink::tec.at("L"));
  EXPECT_EQ(&devicelink::tecC, &devicelink::tec.at("C"));
  EXPECT_EQ(&devicelink::tec3, &devicelink::tec.at("3"));
  EXPECT_EQ(&devicelink::tec4, &devicelink::tec.at("4"));
  EXPECT_EQ(&devicelink::general, &devicelink::catalogue().general);
  // Prefix keys match exactly: there is no lower-case "l" table.
  EXPECT_EQ(devicelink::tec.count("l"), 0u);
}

// One expected descriptor. In the text form, writeable shows as rw or ro and state as state or
// action.
struct Row {
  const char* name;
  ValueType typ;
  bool writeable;
  bool state;
  const char* text;
};

// Access and kind are independent flags, so the rows cover all four pairings: GF is rw and state,
// GD ro and action, GMS rw and action, LE ro and state.
TEST(Catalogue, DescriptorsCarryTypeAccessAndKind) {
  const Row rows[] = {
      {"GF", ValueType::Float, true, true, "<Command|name:GF,typ:float,rw,state>"},
      {"GD", ValueType::Str, false, false, "<Command|name:GD,typ:str,ro,action>"},
      {"GMS", ValueType::Int, true, false, "<Command|name:GMS,typ:int,rw,action>"},
      {"LE", ValueType::Int, false, true, "<Command|name:LE,typ:int,ro,state>"},
      {"GX", ValueType::Bool, true, true, "<Command|name:GX,typ:bool,rw,state>"},
      {"LAS", ValueType::Int, false, false, "<Command|name:LAS,typ:int,ro,action>"},
      {"PL", ValueType::Bool, true, true, "<Command|name:PL,typ:bool,rw,state>"},
      {"3TC", ValueType::Bool, true, true, "<Command|name:3TC,typ:bool,rw,state>"},
      {"CTVA", ValueType::Float, false, true, "<Command|name:CTVA,typ:float,ro,state>"},
      {"4TCMS", ValueType::Int, true, false, "<Command|name:4TCMS,typ:int,rw,action>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Command& command = devicelink::all.at(row.name);
    EXPECT_EQ(command.name, row.name);
    EXPECT_EQ(command.typ, row.typ);
    EXPECT_EQ(command.writeable, row.writeable);
    EXPECT_EQ(command.state, row.state);
    EXPECT_EQ(command.str(), row.text);
    // The stream operator has to print the same text as str().
    std::ostringstream out;
    out << command;
    EXPECT_EQ(out.str(), row.text);
  }
}

// Each way of looking up a name ignores its case, while the descriptor that comes back keeps its
// own spelling: "gvn" still yields the name "GVN".
TEST(CommandDictTest, NamesAreCaseInsensitive) {
  for (const char* name : {"gvn", "Gvn", "GVN"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(devicelink::all.at(name).name, "GVN");
    EXPECT_EQ(devicelink::general[name].name, "GVN");
    EXPECT_TRUE(devicelink::general.has_key(name));
    // Stops the test here when nothing was found, because the next line dereferences the optional.
    ASSERT_TRUE(devicelink::general.get(name).has_value());
    EXPECT_EQ(devicelink::general.get(name)->name, "GVN");
  }
  EXPECT_EQ(devicelink::tecL.at("ltcmc").name, "LTCMC");
}

// A missing name is handled in three ways: at() and erase() throw std::out_of_range, get() and
// pop() return an empty optional or the given fallback, and remove() does nothing.
TEST(CommandDictTest, MissingNames) {
  const Command fallback("FALLBACK", ValueType::Int);
  EXPECT_FALSE(devicelink::all.get("NOPE").has_value());
  EXPECT_EQ(devicelink::all.get("nope", fallback), fallback);
  EXPECT_THROW(devicelink::all.at("NOPE"), std::out_of_range);
  EXPECT_FALSE(devicelink::all.contains("NOPE"));
  // A module table knows only its own commands.
  EXPECT_THROW(devicelink::laser.at("GVN"), std::out_of_range);

  CommandDict table{{"GX", ValueType::Bool}};
  EXPECT_FALSE(table.pop("NOPE").has_value());
  EXPECT_EQ(table.pop("NOPE", fallback), fallback);
  table.remove("NOPE");
  EXPECT_THROW(table.erase("NOPE"), std::out_of_range);
  // None of the failed removals may have touched the one entry that is there.
  EXPECT_EQ(table.keys(), (std::vector<std::string>{"GX"}));
}

// The key comes from the descriptor's name in upper case, not from the first argument of set():
// storing under "other" creates the key "GX". The second descriptor is named "gx", so it lands on
// the same key.
TEST(CommandDictTest, StoringUsesTheDescriptorsOwnName) {
  CommandDict table;
  table.set("other", Command("GX", ValueType::Bool));
  table.set("gx", Command("gx", ValueType::Int, false, false));
  ASSERT_EQ(table.keys(), (std::vector<std::string>{"GX"}));
  // The second store replaced the first; the stored name is kept as given.
  EXPECT_EQ(table.at("GX").typ, ValueType::Int);
  EXPECT_EQ(table.at("GX").name, "gx");

  // Building from a map follows the same rule: the keys "a" and "b" are dropped, and the name
  // "lcl" becomes the key "LCL".
  const std::map<std::string, Command> mapping{{"a", Command("GF", ValueType::Float)},
                                               {"b", Command("lcl", ValueType::Float)}};
  EXPECT_EQ(CommandDict(mapping).keys(), (std::vector<std::string>{"GF", "LCL"}));
}

TEST(CommandDictTest, InsertExtendPopAndErase) {
  CommandDict table;
  table.insert(Command("GF", ValueType::Float));
  table.append(Command("GT", ValueType::Float, false));
  // Four descriptors go in but three entries remain, because "gf" falls on the key of the earlier
  // "GF" and replaces it.
  table.extend({Command("PL", ValueType::Bool), Command("gf", ValueType::Int)});
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("GF").typ, ValueType::Int);  // the later one wins

  // pop() hands back the removed descriptor, and like erase() and remove() below it accepts any
  // case.
  const auto popped = table.pop("gt");
  ASSERT_TRUE(popped.has_value());
  EXPECT_EQ(popped->name, "GT");
  EXPECT_FALSE(table.contains("GT"));
  table.erase("pl");
  table.remove("Gf");
  EXPECT_TRUE(table.empty());

  const CommandDict fromList(
      std::vector<Command>{Command("A", ValueType::Str), Command("b", ValueType::Str)});
  // items() pairs the upper-case key with the descriptor as it was given, so the second pair holds
  // the key "B" and the name "b".
  const auto items = fromList.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].first, "B");
  EXPECT_EQ(items[1].second.name, "b");
  EXPECT_EQ(fromList.values().size(), 2u);
}

}  // namespace
