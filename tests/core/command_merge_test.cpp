// The modules' command tables merged into the one table of 51: the fixed order, and the
// refusals of a table that misses, repeats or adds a name.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_table.h"
#include "core/module_registry.h"
#include "modules.h"

namespace velmo::core {
namespace {

TEST(CommandMergeTest, TheModulesGiveTheFiftyOneInTheirFixedOrder) {
  const auto merged = velmo::command_table();
  // Position matters here, not just membership: each merged entry is held against the name at the
  // same index.
  const auto names = command_names();
  // The size check has to end the test, because the loop indexes merged with positions taken from
  // names.
  ASSERT_EQ(merged.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(merged[i].name, names[i]) << i;
}

TEST(CommandMergeTest, TheMergedTableIsPlacedInTheApp) {
  App app;
  velmo::register_modules(app);
  const auto placed = app.get<const CommandTable>().commands();
  ASSERT_EQ(placed.size(), command_count);
  EXPECT_EQ(placed.front().name, "dudadu_build_info");
  EXPECT_EQ(placed.back().name, "dudadu_backup_run");
}

CommandAnswer stand_in(const CommandContext&) { return Json(nullptr); }

// Every name once, with a stand-in body, except where a case changes it.
std::vector<CommandSpec> whole_table() {
  std::vector<CommandSpec> table;
  for (const auto name : command_names()) table.push_back({name, stand_in});
  return table;
}

TEST(CommandMergeTest, RefusesMissingUnknownRepeatedAndEmptyEntries) {
  struct Case {
    std::string what;
    std::vector<CommandSpec> first;
    std::vector<CommandSpec> second;
    std::string refusal;
  };
  auto without_quit = whole_table();
  std::erase_if(without_quit, [](const CommandSpec& spec) { return spec.name == "dudadu_quit"; });
  auto without_body = whole_table();
  // Index 7 has to stay the position of dudadu_computer_info in command_names(), because the last
  // refusal below names that command.
  without_body[7].body = nullptr;
  const std::vector<CommandSpec> quit_again = {{"dudadu_quit", stand_in}};
  // The trailing space makes this a different name: names are compared exactly, without trimming.
  // The table before it is whole, so the extra entry is the only ground for refusal.
  const std::vector<CommandSpec> stranger = {{"dudadu_quit ", stand_in}};
  const Case cases[] = {
      {"missing", without_quit, {}, "command `dudadu_quit` is missing"},
      {"given by two modules", whole_table(), quit_again, "command `dudadu_quit` is given twice"},
      {"unknown", whole_table(), stranger, "command `dudadu_quit ` is not one of the 51"},
      {"without a body", without_body, {}, "command `dudadu_computer_info` has no body"},
  };
  for (const Case& c : cases) {
    // The spans only view the case's two vectors, which outlive the merge.
    const std::vector<std::span<const CommandSpec>> tables = {c.first, c.second};
    const auto merged = merge_command_tables(tables);
    ASSERT_FALSE(merged) << c.what;
    EXPECT_EQ(merged.error(), c.refusal) << c.what;

    // The same pair now goes through the registry. A refused merge must also leave the App without
    // any CommandTable, so no half-valid table can be looked up.
    App app;
    ModuleRegistry registry;
    registry.add_commands(c.first);
    registry.add_commands(c.second);
    EXPECT_FALSE(place_modules(app, registry)) << c.what;
    EXPECT_EQ(app.find<const CommandTable>(), nullptr) << c.what;
  }
  const auto whole = whole_table();
  const std::span<const CommandSpec> all(whole);
  // The entries from index 20 onward come first and entries 0 to 19 second, so every name is given
  // once but out of order, and the merge still has to succeed.
  const std::vector<std::span<const CommandSpec>> split = {all.subspan(20), all.first(20)};
  EXPECT_TRUE(merge_command_tables(split)) << "tables of any size, in any order of modules";
}

}  // namespace
}  // namespace velmo::core
