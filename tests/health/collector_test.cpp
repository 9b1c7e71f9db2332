// The snapshot collector: what each fact becomes (a fake probe), the three failures in
// their order, the backup members, and one real collection on this machine checked
// against /proc and statvfs.
#include <sys/statvfs.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "health/care_fixture.h"
#include "health/collector.h"
#include "technical/system_commands.h"
#include "platform/fake/system_probe.h"

namespace velmo::health {
namespace {

// The last two fields are the same for each volume built here; the tests vary only the name, mount
// point, type and sizes.
technical::MountedVolume volume(std::string name, std::string mount, std::string type, std::uint64_t total,
                                std::uint64_t available) {
  return technical::MountedVolume{std::move(name), mount, std::move(type),         total,
                                  available,       false, technical::DiskKind::SSD};
}

// A probe that answers each fact, with values picked to exercise the cleaning: control characters
// in the name and the maker, and a processor name of 120 characters. Tests copy it and take away
// or change one fact at a time.
platform::FakeSystemProbe full_probe() {
  platform::FakeSystemProbe probe;
  probe.name = "Mac\x01 de Léa";
  probe.memory_figures = platform::MemoryFigures{16'000, 4'000};
  probe.processors = 4;
  probe.version = platform::SystemVersion{14, 2, 0};
  probe.boot_time = 1'000;
  probe.processor = std::string(120, 'c');
  probe.load = 2.5;
  probe.model = "MacBookPro16,1";
  probe.maker = "Dell\x01 Inc.";
  probe.battery_reading = platform::BatteryReading{87, false, false};
  probe.serial = "C02XYZ123ABC";
  return probe;
}

TEST(CollectorTest, FillsEachFact) {
  // The clock is in milliseconds and the probe's boot time in seconds: 4'600 s less 1'000 s gives
  // the uptime of 3'600 s expected below.
  FakeClock clock(4'600'000);
  const auto probe = full_probe();
  // The volume that must be left out comes first, so a collector that simply took the first entry
  // would fail.
  const auto record = collect_device_health(
      {probe, {volume("Données", "/data", "ext4", 5, 5), volume("Macintosh HD", "/", "apfs", 1000, 333)}, {}, clock});
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->schema_version, 4u);
  EXPECT_EQ(record->device_name, "Mac de Léa");
  // The probe names no running system here, so the text is put together from the version figures
  // 14, 2 and 0.
  EXPECT_EQ(record->windows_version, "macOS 14.2.0");
  EXPECT_EQ(record->architecture, "x86_64");
  EXPECT_EQ(record->uptime_seconds, 3'600u);
  EXPECT_EQ(record->collected_at_ms, 4'600'000u);
  ASSERT_EQ(record->volumes.size(), 1u) << "only the start-up volume";
  EXPECT_EQ(record->volumes[0], (Volume{"Macintosh HD", "FIXED", 1000, 333, 33.3}));
  EXPECT_EQ(record->backup_status, "NOT_CONFIGURED");
  EXPECT_EQ(record->backup_configured, false);
  EXPECT_EQ(record->protection_status, "UNKNOWN");
  const SystemInfo& system = *record->system;
  // The probe's 120 characters are cut to 100.
  EXPECT_EQ(system.cpu_model, std::string(100, 'c'));
  EXPECT_EQ(system.logical_processors, 4u);
  // A load of 2.5 over 4 processors is 62.5 %; rounding half to even would give 62 instead.
  EXPECT_EQ(system.cpu_load_percent, 63u) << "62.5 rounds away from zero";
  EXPECT_EQ(system.manufacturer, "Dell Inc.") << "the maker the system names, without control characters";
  EXPECT_EQ(system.battery, (Battery{87, false, false}));
  EXPECT_FALSE(system.firewall_enabled) << "Linux cannot tell: absent";
  EXPECT_EQ(system.serial_number, "C02XYZ123ABC");
  EXPECT_FALSE(system.velmo_latency_ms);

  platform::FakeSystemProbe bare = full_probe();
  bare.name.reset();
  bare.processors.reset();
  // 4'600 s less 5'000 s would be negative, and would wrap to a huge number in an unsigned field;
  // the uptime is held at 0.
  bare.boot_time = 5'000;  // after the clock
  // A placeholder text counts as no serial number, so the field stays absent.
  bare.serial = "Not Available";
  const auto degraded = collect_device_health({bare, {volume("R", "/", "ext4", 0, 0)}, {}, clock});
  ASSERT_TRUE(degraded);
  EXPECT_EQ(degraded->device_name, "Mac");
  EXPECT_EQ(degraded->uptime_seconds, 0u);
  // A total of 0 bytes gives 0 % and no division by zero.
  EXPECT_EQ(degraded->volumes[0].free_percent, 0);
  EXPECT_FALSE(degraded->system->cpu_load_percent) << "no processor count, no load";
  EXPECT_FALSE(degraded->system->serial_number);

  // A maker the system does not name is left out, never guessed.
  for (const std::optional<std::string>& maker : {std::optional<std::string>(), std::optional<std::string>("\x01 ")}) {
    platform::FakeSystemProbe unknown = full_probe();
    // The second value has only a control character and a space: nothing is left after cleaning,
    // so it must count as absent and not as an empty name.
    unknown.maker = maker;
    EXPECT_FALSE(collect_device_health({unknown, {volume("R", "/", "ext4", 10, 5)}, {}, clock})->system->manufacturer);
  }
  platform::FakeSystemProbe long_maker = full_probe();
  // The maker is cut at 60 characters, a shorter limit than the processor name's 100.
  long_maker.maker = std::string(80, 'm');
  EXPECT_EQ(collect_device_health({long_maker, {volume("R", "/", "ext4", 10, 5)}, {}, clock})->system->manufacturer,
            std::string(60, 'm'));

  platform::FakeSystemProbe linux_probe = full_probe();
  // The version figures 14.2.0 are still set in this probe, so the test also shows that the
  // system's own name wins over them.
  linux_probe.system = platform::RunningSystem{"Debian GNU/Linux", "Debian GNU/Linux 12"};
  EXPECT_EQ(collect_device_health({linux_probe, {volume("R", "/", "ext4", 10, 5)}, {}, clock})->windows_version,
            "Debian GNU/Linux 12")
      << "the system as it names itself";
}

TEST(CollectorTest, FailuresInTheirOrder) {
  FakeClock clock;
  platform::FakeSystemProbe probe = full_probe();
  const auto root = volume("R", "/", "ext4", 10, 5);
  probe.memory_figures.reset();
  probe.version.reset();
  // Memory, version and volumes are all missing, so the answer shows that memory is reported ahead
  // of the other two.
  EXPECT_EQ(collect_device_health({probe, {}, {}, clock}).error(), "Mémoire indisponible.");
  probe = full_probe();
  probe.version.reset();
  // Memory and a start-up volume are present again, which leaves the version as the one cause.
  EXPECT_EQ(collect_device_health({probe, {root}, {}, clock}).error(), "Version de Linux indisponible.");
  probe = full_probe();
  // Being mounted at "/" is not enough: a network share (smbfs) is not accepted as the start-up
  // volume, so no volume remains.
  EXPECT_EQ(collect_device_health({probe, {volume("N", "/", "smbfs", 10, 5)}, {}, clock}).error(),
            "Liste des volumes indisponible.");
}

TEST(CollectorTest, Percentages) {
  EXPECT_EQ(free_percent(333, 1000), 33.3);
  // More free than total bytes is held at 100 rather than shown as 200.
  EXPECT_EQ(free_percent(2000, 1000), 100);
  EXPECT_EQ(free_percent(1, 0), 0);
  // Two decimals are kept, and the exact comparison holds only if the rounded result is the very
  // double written as 33.33.
  EXPECT_EQ(free_percent(1, 3), 33.33);
  // 9 over 4 processors would be 225 %.
  EXPECT_EQ(load_percent(9.0, 4), 100);
  EXPECT_EQ(load_percent(-1.0, 4), 0);
  // NaN compares false with everything, so a plain clamp would let it through and its conversion
  // to an integer would be undefined.
  EXPECT_EQ(load_percent(std::nan(""), 4), 0);
}

TEST(CollectorTest, BackupMembers) {
  // Each call fills a fresh record from a copy of the settings, so later changes to `on` do not
  // reach records made earlier.
  const auto with = [](CachedBackupSettings settings, bool running = false) {
    DeviceHealth record;
    fill_backup_fields(record, BackupFacts{settings, running});
    return record;
  };
  // The last success and the last failure both stand at 2'000: a tie counts as a success, and a
  // failure just one millisecond later, 2'001, turns the status to FAILED.
  CachedBackupSettings on{true, 1'000, 2'000, 2'000, 4'096, "NETWORK"};
  EXPECT_EQ(with(on).backup_status, "SUCCESS") << "success at the failure's time";
  on.last_failure_ms = 2'001;
  const auto failed = with(on);
  EXPECT_EQ(failed.backup_status, "FAILED");
  EXPECT_EQ(failed.backup_error_code, "NETWORK");
  EXPECT_EQ(failed.backup_bytes_processed, 4'096u);
  // The status would still be FAILED, but a code that differs only in case is not recognised and
  // is left out rather than passed on.
  on.last_error = "network";
  EXPECT_FALSE(with(on).backup_error_code) << "byte for byte";
  // The failure at 2'001 is still the latest result, yet a backup under way takes precedence over
  // it.
  const auto running = with(on, true);
  EXPECT_EQ(running.backup_status, "RUNNING");
  EXPECT_FALSE(running.backup_error_code);
  // Backups are on but none has been recorded, which is neither a success nor a failure.
  EXPECT_EQ(with(CachedBackupSettings{true}).backup_status, "UNKNOWN");
  // The settings hold a full history, so its absence from the record comes from backups being off,
  // not from missing data.
  CachedBackupSettings off{false, 1, 2, 3, 4, "IO"};
  const auto disabled = with(off);
  EXPECT_EQ(disabled.backup_status, "NOT_CONFIGURED");
  EXPECT_FALSE(disabled.backup_last_attempt_at_ms);
}

// Reads the number after the first line that starts with `key`. strtoull skips the blanks before
// the digits and stops at the unit, so "MemTotal:  16000 kB" gives 16000, still in kB. The result
// is 0 when the file cannot be read or no line matches.
std::uint64_t proc_value(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.substr(key.size()).c_str(), nullptr, 10);
  }
  return 0;
}

class RealCollectionTest : public care_test::CareFixture {};

TEST_F(RealCollectionTest, MatchesTheSystem) {
  setenv("HOME", temp.c_str(), 1);  // nothing of the user's is read
  // Judged by this thread's processor time: other processes' load stretches the elapsed
  // time at will, not the work of the collection.
  const auto thread_time = [] {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto started = std::chrono::steady_clock::now();
  const auto work_started = thread_time();
  // The real clock, not the fixture's fake one: the uptime is compared with /proc/uptime below.
  SystemClock wall;
  // Listing the disks and reading the backup facts happen between the two time readings, so they
  // count towards the limit as well.
  const CollectorSources sources{technical::system_probe_of(app),
                                 technical::list_disks(technical::disk_inventory_of(app)), backup_facts(app), wall};
  const auto record = collect_device_health(sources);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(thread_time() - work_started);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(record) << record.error();
  std::cout << "one real collection: " << took.count() / 1000.0 << " ms of processor, " << elapsed.count() / 1000.0
            << " ms elapsed\n";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers slow every allocation and read several times over.
  EXPECT_LT(took, std::chrono::milliseconds(500));
#else
  EXPECT_LT(took, std::chrono::milliseconds(50));
#endif

  // /proc/meminfo counts in units of 1024 bytes. The total does not move between the two readings,
  // so it is compared exactly.
  EXPECT_EQ(record->memory_total_bytes, proc_value("/proc/meminfo", "MemTotal:") * 1024);
  const double available = proc_value("/proc/meminfo", "MemAvailable:") * 1024.0;
  // Available memory changes between the two readings, hence a margin of a tenth plus 64 MB.
  EXPECT_NEAR(static_cast<double>(record->memory_available_bytes), available, available * 0.1 + 64e6);

  std::ifstream uptime_file("/proc/uptime");
  double uptime = 0;
  uptime_file >> uptime;
  EXPECT_NEAR(static_cast<double>(record->uptime_seconds), uptime, 3.0);

  std::ifstream load_file("/proc/loadavg");
  double load = 0;
  load_file >> load;
  ASSERT_TRUE(record->system->logical_processors);
  // The expected value is worked out again by the collector's rule: a load of 1.5 on 4 processors
  // is 37.5, so 38. The kernel may refresh the load between the two readings, hence the 5 points.
  EXPECT_NEAR(*record->system->cpu_load_percent,
              std::clamp(std::round(load / *record->system->logical_processors * 100), 0.0, 100.0), 5.0);

  const auto system = technical::running_system(technical::system_probe_of(app));
  ASSERT_TRUE(system);
  EXPECT_EQ(record->windows_version, system->release);
  EXPECT_FALSE(record->windows_version.starts_with("macOS")) << record->windows_version;

  struct statvfs root {};
  ASSERT_EQ(statvfs("/", &root), 0);
  ASSERT_EQ(record->volumes.size(), 1u);
  // statvfs counts blocks in units of f_frsize, which may differ from f_bsize.
  EXPECT_EQ(record->volumes[0].total_bytes, static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize);
  // f_bavail leaves out the blocks reserved for the superuser, so it is the space an ordinary user
  // can fill; f_bfree would be larger on such a volume.
  const double free_bytes = static_cast<double>(root.f_bavail) * root.f_frsize;
  EXPECT_NEAR(static_cast<double>(record->volumes[0].free_bytes), free_bytes, 256e6) << "other writers meanwhile";
}

}  // namespace
}  // namespace velmo::health
