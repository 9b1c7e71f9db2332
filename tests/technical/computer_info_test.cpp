/*
 * Checks computer_info and its JSON answer on fake sources placed in an App, then once on the real
 * machine. Each fake test starts from a Computer with all its facts present, then removes or
 * spoils some and looks at the result. A missing name or processor count is replaced by a default,
 * while missing memory or a missing startup volume is an error. The last test places no source, so
 * it can check only relations between figures, not exact values.
 */
#include "technical/computer_info.h"

#include <memory>

#include <gtest/gtest.h>

#include "core/app.h"
#include "platform/fake/disk_inventory.h"
#include "platform/fake/system_probe.h"
#include "technical/system_commands.h"

namespace velmo::technical {
namespace {

using platform::FakeDiskInventory;
using platform::FakeSystemProbe;

// The fakes are shared between this struct and the App, so a test can change them after
// construction and the next computer_info call sees the change.
struct Computer {
  Computer() {
    probe->name = "MacBook Pro de Zoé";
    probe->memory_figures = platform::MemoryFigures{17179869184u, 8589934592u};
    probe->processors = 8;
    // The data volume is added first, is larger and has 1 byte free: an answer taken from the
    // first or the largest entry instead of "/" would show in the figures.
    disks->add("/System/Volumes/Data", "/dev/disk1s2", "apfs",
               FakeDiskInventory::local_volume("Data", 1'000'000'000'000, 1));
    disks->add("/", "/dev/disk1s1", "apfs",
               FakeDiskInventory::local_volume("Macintosh HD", 494'384'795'648, 123'456'789'012));
    app.provide<platform::SystemProbe>(probe);
    app.provide<platform::DiskInventory>(disks);
  }
  std::shared_ptr<FakeSystemProbe> probe = std::make_shared<FakeSystemProbe>();
  std::shared_ptr<FakeDiskInventory> disks = std::make_shared<FakeDiskInventory>();
  core::App app;
};

TEST(ComputerInfo, AnswersTheRecordInItsMemberOrder) {
  Computer computer;
  const std::expected<Json, std::string> answer = computer_info_answer(computer.app);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Compared as text, not as Json values, so a change in the order of the members fails the test
  // too.
  EXPECT_EQ(to_json_text(*answer),
            "{\"name\":\"MacBook Pro de Zoé\",\"os\":\"macOS\",\"architecture\":\"x86_64\","
            "\"logicalProcessors\":8,\"memoryTotal\":17179869184,\"memoryAvailable\":8589934592,"
            "\"diskTotal\":494384795648,\"diskAvailable\":123456789012,\"disk\":\"Macintosh HD\"}");
}

TEST(ComputerInfo, FallsBackForTheNameAndTheProcessorCount) {
  Computer computer;
  // A name made only of white space counts as no name, the same as the absent one further down.
  computer.probe->name = "\t\n";
  computer.probe->processors.reset();
  const auto info = computer_info(computer.app);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "Cet ordinateur");
  EXPECT_EQ(info->logical_processors, 1u);

  computer.probe->name.reset();
  // A count of 0 is treated like an absent one: both give 1, so info never reports a computer
  // without processors.
  computer.probe->processors = 0;
  EXPECT_EQ(computer_info(computer.app)->name, "Cet ordinateur");
  EXPECT_EQ(computer_info(computer.app)->logical_processors, 1u);
}

TEST(ComputerInfo, FailsWithoutMemoryOrStartupVolume) {
  Computer no_memory;
  no_memory.probe->memory_figures.reset();
  no_memory.disks->entries.clear();  // memory is asked first: its error wins
  EXPECT_EQ(computer_info_answer(no_memory.app).error(), "Mémoire indisponible.");

  Computer no_root;
  // Entry 1 is "/". The data volume stays and a USB volume joins it, which shows that neither is
  // taken in place of the startup volume.
  no_root.disks->entries.erase(no_root.disks->entries.begin() + 1);
  no_root.disks->add("/Volumes/USB", "/dev/disk4s1", "msdos", FakeDiskInventory::local_volume("USB", 8, 4));
  EXPECT_EQ(computer_info_answer(no_root.app).error(), "Stockage indisponible.");

  Computer unsized_root;
  // The entry for "/" is still there, but a total of 0 makes it unusable and gives the same error
  // as its absence.
  unsized_root.disks->entries[1].properties->total_capacity = 0;
  EXPECT_EQ(computer_info_answer(unsized_root.app).error(), "Stockage indisponible.");
}

TEST(ComputerInfo, ReadsThisComputerWhenNothingIsPlaced) {
  // The real Linux sources: every fact is there on a working system.
  const core::App app;
  const auto info = computer_info(app);
  ASSERT_TRUE(info.has_value()) << info.error();
  // The system as it names itself ("Debian GNU/Linux"), never a Mac's.
  EXPECT_EQ(info->os, technical::running_system(platform::system_probe())->name);
  EXPECT_NE(info->os, "macOS");
  EXPECT_GT(info->memory_total, 0u);
  // The figures change from one machine and one moment to the next, so only their order is
  // checked: available is at most the total.
  EXPECT_LE(info->memory_available, info->memory_total);
  EXPECT_GT(info->disk_total, 0u);
  EXPECT_LE(info->disk_available, info->disk_total);
  EXPECT_FALSE(info->name.empty());
  EXPECT_GE(info->logical_processors, 1u);
}

}  // namespace
}  // namespace velmo::technical
