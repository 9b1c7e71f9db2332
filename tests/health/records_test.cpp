// The health records' one JSON form, byte for byte, and the strict reader of
// "dudadu-health.json": what it refuses as a whole, the positional form, the size cap.
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "health/care_fixture.h"
#include "health/device_health.h"
#include "health/health_load.h"
#include "health/health_state.h"

namespace velmo::health {
namespace {

// These tests fix the exact bytes that the health writers produce, then put edited copies of those
// bytes in a file and read them back. full_snapshot() and full_text are the same record as a value
// and as text, so a change to the record's members has to be made in both. The reader fixture
// writes and reads the file, and changed() derives most of the refused inputs from the good text
// by one edit. The later tests check how old a stored snapshot may be, its way through
// load_health_state into the shared status, and the more lenient alert reader.
DeviceHealth full_snapshot() {
  DeviceHealth h;
  // The quotes and the newline must come out escaped, while the accented letter is written as it
  // stands.
  h.device_name = "Mac de \"Léa\"\n";
  h.windows_version = "macOS 14.2.0";
  h.architecture = "x86_64";
  h.uptime_seconds = 3600;
  // Both memory sizes, 2^34 and 2^33, are beyond 32 bits, so a narrower integer anywhere on the
  // way would change the text.
  h.memory_total_bytes = 17'179'869'184;
  h.memory_available_bytes = 8'589'934'592;
  h.collected_at_ms = 1'700'000'000'000;
  h.volumes = {Volume{"Macintosh HD", "FIXED", 1000, 333, 33.3}};
  h.backup_configured = true;
  h.backup_status = "FAILED";
  // The last success is left unset between attempt and failure, so the text must show a null
  // between 1 and 3.
  h.backup_last_attempt_at_ms = 1;
  h.backup_last_failure_at_ms = 3;
  h.backup_bytes_processed = 4096;
  h.backup_error_code = "NETWORK";
  h.protection_status = "UNKNOWN";
  SystemInfo s;
  s.cpu_model = "Intel";
  s.logical_processors = 8;
  s.cpu_load_percent = 63;
  s.manufacturer = "Apple";
  s.model = "MacBookPro16,1";
  s.battery = Battery{87, false, false};
  s.firewall_enabled = true;
  s.serial_number = "C02XYZ123ABC";
  h.system = s;
  return h;
}

// In these raw strings a backslash is a real character, so the escapes appear as they do on disk.
// The pieces join into one line with no white space between members.
constexpr std::string_view full_text =
    R"({"schemaVersion":4,"deviceName":"Mac de \"Léa\"\n","windowsVersion":"macOS 14.2.0","architecture":"x86_64",)"
    R"("uptimeSeconds":3600,"memoryTotalBytes":17179869184,"memoryAvailableBytes":8589934592,)"
    R"("collectedAtMs":1700000000000,"volumes":[{"id":"Macintosh HD","kind":"FIXED","totalBytes":1000,)"
    R"("freeBytes":333,"freePercent":33.3}],"unavailableVolumes":0,"backupConfigured":true,"backupStatus":"FAILED",)"
    R"("backupLastAttemptAtMs":1,"backupLastSuccessAtMs":null,"backupLastFailureAtMs":3,"backupBytesProcessed":4096,)"
    R"("backupErrorCode":"NETWORK","protectionStatus":"UNKNOWN","system":{"cpuModel":"Intel","logicalProcessors":8,)"
    R"("cpuLoadPercent":63,"manufacturer":"Apple","model":"MacBookPro16,1",)"
    R"("battery":{"chargePercent":87,"charging":false,"onAc":false},"firewallEnabled":true,"rebootPending":null,)"
    R"("velmoLatencyMs":null,"antivirus":null,"windowsUpdate":null,"windowsRelease":null,)"
    R"("serialNumber":"C02XYZ123ABC"}})";

// The closing brace is left off so that a test can end the record here or add a system member
// first.
constexpr std::string_view bare_head =
    R"({"schemaVersion":4,"deviceName":"","windowsVersion":"","architecture":"","uptimeSeconds":0,)"
    R"("memoryTotalBytes":0,"memoryAvailableBytes":0,"collectedAtMs":0,"volumes":[],"unavailableVolumes":0,)"
    R"("backupConfigured":null,"backupStatus":"","backupLastAttemptAtMs":null,"backupLastSuccessAtMs":null,)"
    R"("backupLastFailureAtMs":null,"backupBytesProcessed":null,"backupErrorCode":null,"protectionStatus":"")";

TEST(HealthRecordWriterTest, GoldenBytes) {
  EXPECT_EQ(write_device_health(full_snapshot()), full_text);

  DeviceHealth bare;
  EXPECT_EQ(write_device_health(bare), std::string(bare_head) + "}") << "no system: no member at all";

  // An empty SystemInfo still counts as present: its thirteen members are written as null, whereas
  // an absent one leaves no trace in the text.
  bare.system = SystemInfo{};
  EXPECT_EQ(write_device_health(bare),
            std::string(bare_head) +
                R"(,"system":{"cpuModel":null,"logicalProcessors":null,"cpuLoadPercent":null,"manufacturer":null,)"
                R"("model":null,"battery":null,"firewallEnabled":null,"rebootPending":null,"velmoLatencyMs":null,)"
                R"("antivirus":null,"windowsUpdate":null,"windowsRelease":null,"serialNumber":null}})");

  // JSON has no notation for NaN or infinity, so the writer puts null. The reader refuses a null
  // freePercent, so such a text does not read back.
  for (const double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    DeviceHealth h;
    h.volumes = {Volume{"/", "FIXED", 0, 0, odd}};
    EXPECT_NE(write_device_health(h).find(R"("freePercent":null)"), std::string::npos);
  }
  DeviceHealth tiny;
  // The length is given explicitly: a, 0x01, 0x7f, slash and b make five bytes. Only 0x01 is
  // escaped; 0x7f and the slash go out unchanged.
  tiny.device_name = std::string("a\x01\x7f/b", 5);
  EXPECT_NE(write_device_health(tiny).find(R"("deviceName":"a\u0001)"
                                           "\x7f"
                                           R"(/b")"),
            std::string::npos);

  // An alert without a volume keeps its volumeId member as null, unlike the record's system
  // member, which is left out.
  EXPECT_EQ(to_json_text(write_alerts({Alert{"a1", "STORAGE_WARNING", "Macintosh HD", "WARNING"},
                                       Alert{"a2", "PROTECTION_WARNING", std::nullopt, "CRITICAL"}})),
            R"([{"id":"a1","type":"STORAGE_WARNING","volumeId":"Macintosh HD","severity":"WARNING"},)"
            R"({"id":"a2","type":"PROTECTION_WARNING","volumeId":null,"severity":"CRITICAL"}])");
}

class HealthRecordReaderTest : public care_test::CareFixture {
 protected:
  std::optional<DeviceHealth> read(const std::string& text) {
    const auto file = data_folder() / "dudadu-health.json";
    // Binary mode keeps line ends and byte counts exact, which the size cap test needs. The stream
    // is a temporary, so it is flushed and closed at the end of this statement, before the reader
    // opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return read_device_health(file);
  }
  // The full text with `from` replaced by `to` (once).
  static std::string changed(std::string_view from, std::string_view to) {
    std::string text(full_text);
    const auto at = text.find(from);
    // An ASSERT macro cannot be used in a function that returns a value. If the fragment is
    // missing, the replace below throws std::out_of_range, so an outdated fragment cannot pass
    // unnoticed.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  }
};

TEST_F(HealthRecordReaderTest, RefusesTheWholeRecord) {
  // The unedited text has to be readable first; otherwise the refusals below would prove nothing
  // about their edits.
  ASSERT_EQ(read(std::string(full_text)), full_snapshot()) << "reads back what it wrote";
  // The numeric cases sit just outside a type or its notation: 256 is one more than 8 bits hold,
  // 4294967296 is 2^32, and 12.0 and 1e3 are whole values that are not written as plain integers.
  const std::pair<std::string, std::string> refused[] = {
      {"duplicate member", changed(R"("protectionStatus")", R"("protectionStatus":"X","protectionStatus")")},
      {"unknown top-level member", changed(R"("architecture")", R"("colour":1,"architecture")")},
      {"unknown volume member", changed(R"("kind":"FIXED")", R"("kind":"FIXED","label":"x")")},
      {"unknown system member", changed(R"("antivirus":null)", R"("antivirus":null,"gpu":null)")},
      {"unknown battery member", changed(R"("onAc":false)", R"("onAc":false,"health":1)")},
      {"charge 256", changed(R"("chargePercent":87)", R"("chargePercent":256)")},
      {"load -1", changed(R"("cpuLoadPercent":63)", R"("cpuLoadPercent":-1)")},
      {"uptime 12.0", changed(R"("uptimeSeconds":3600)", R"("uptimeSeconds":12.0)")},
      {"uptime 1e3", changed(R"("uptimeSeconds":3600)", R"("uptimeSeconds":1e3)")},
      {"processors beyond u32", changed(R"("logicalProcessors":8)", R"("logicalProcessors":4294967296)")},
      {"no protectionStatus", changed(R"(,"protectionStatus":"UNKNOWN")", "")},
      {"volumes null",
       changed(
           R"("volumes":[{"id":"Macintosh HD","kind":"FIXED","totalBytes":1000,"freeBytes":333,"freePercent":33.3}])",
           R"("volumes":null)")},
      {"freePercent null", changed(R"("freePercent":33.3)", R"("freePercent":null)")},
      {"battery without onAc", changed(R"(,"onAc":false)", "")},
      {"text where a boolean goes", changed(R"("firewallEnabled":true)", R"("firewallEnabled":"true")")},
      {"trailing character", std::string(full_text) + "x"},
      {"two values", std::string(full_text) + "{}"},
      {"empty", ""},
      {"a string", R"("dudadu")"},
  };
  for (const auto& [what, text] : refused) EXPECT_EQ(read(text), std::nullopt) << what;
}

TEST_F(HealthRecordReaderTest, AcceptsMissingOptionalsWhitespaceAndThePositionalForm) {
  auto trimmed = read(std::string(bare_head) + "}");
  ASSERT_TRUE(trimmed);
  EXPECT_FALSE(trimmed->system);
  EXPECT_FALSE(trimmed->backup_configured);

  // This text has no backupConfigured, no backup times, no byte count and no error code, which the
  // reader treats like null. backupStatus and protectionStatus stay, the latter being required.
  auto without = read(std::string(R"({"schemaVersion":4,"deviceName":"M","windowsVersion":"v","architecture":"a",)"
                                  R"("uptimeSeconds":1,"memoryTotalBytes":2,"memoryAvailableBytes":1,)"
                                  R"("collectedAtMs":5,"volumes":[],"unavailableVolumes":0,"backupStatus":"S",)"
                                  R"("protectionStatus":"P","system":null})"));
  ASSERT_TRUE(without) << "the optional backup members and system may be missing, system null";
  EXPECT_FALSE(without->system);
  EXPECT_FALSE(without->backup_error_code);

  EXPECT_EQ(read(" \t\r\n" + std::string(full_text) + "\n\t "), full_snapshot());

  // The values follow the member order of full_text, with each volume as an array of its own. The
  // eighteenth value is protectionStatus, and the bracket is left open so that each case can add
  // its own ending.
  const std::string positional =
      R"([4,"Mac","macOS 14.0.0","x86_64",10,20,10,30,[["/","FIXED",100,50,50.0]],0,null,"NOT_CONFIGURED",)"
      R"(null,null,null,null,null,"UNKNOWN")";
  auto short_form = read(positional + "]");
  ASSERT_TRUE(short_form) << "the array may end before system";
  EXPECT_EQ(short_form->volumes.at(0).free_bytes, 50u);
  // The nested system array has thirteen values, one for each member, with the battery as a
  // further array in sixth place.
  auto with_system =
      read(positional + R"(,[null,4,null,"Apple",null,[50,true,true],null,null,null,null,null,null,null]])");
  ASSERT_TRUE(with_system);
  EXPECT_EQ(with_system->system->battery, (Battery{50, true, true}));
  EXPECT_EQ(read(R"([4,"Mac"])"), std::nullopt) << "a missing value";
  // The null takes the place of system, the nineteenth value, so the 1 is a twentieth with no
  // member to go to.
  EXPECT_EQ(read(positional + R"(,null,1])"), std::nullopt) << "an extra value";
  // Only the outer array may stop early, and only before system. A system array of two values is
  // refused even though its members may be null.
  EXPECT_EQ(read(positional + R"(,[null,4]])"), std::nullopt) << "a nested record needs all its values";
}

TEST_F(HealthRecordReaderTest, SizeCap) {
  std::string text(full_text);
  // Trailing spaces are legal around a JSON value, so length alone decides the outcome. The
  // subtraction is unsigned and needs full_text to be shorter than the cap.
  const std::string padded = text + std::string(65'536 - text.size(), ' ');
  EXPECT_TRUE(read(padded)) << "65,536 bytes are read";
  EXPECT_EQ(read(padded + " "), std::nullopt) << "65,537 bytes are not";
  EXPECT_EQ(read_device_health(data_folder() / "missing.json"), std::nullopt);
}

TEST_F(HealthRecordReaderTest, TheLoadReusesOnlyAFreshSnapshot) {
  const std::uint64_t now = 1'700'000'000'000;
  // A snapshot may lie up to 60,000 ms ahead of the clock, that value included, but must be less
  // than 24 hours old: 86,399,999 ms passes and 86,400,000 does not.
  const std::pair<std::uint64_t, bool> cases[] = {
      {now + 60'000, true}, {now + 60'001, false}, {now - 86'399'999, true}, {now - 86'400'000, false}};
  for (const auto& [at, fresh] : cases) {
    DeviceHealth h;
    h.collected_at_ms = at;
    EXPECT_EQ(is_fresh_snapshot(h, now), fresh) << at;
  }
  // The time is perfect here, so only the schema version can make the snapshot stale.
  DeviceHealth other_schema;
  other_schema.schema_version = 3;
  other_schema.collected_at_ms = now;
  EXPECT_FALSE(is_fresh_snapshot(other_schema, now));
  DeviceHealth early;
  // With the clock at 0 this is exactly on the limit for times ahead. An unsigned 0 minus 60,000
  // would wrap to an enormous age.
  early.collected_at_ms = 60'000;
  EXPECT_TRUE(is_fresh_snapshot(early, 0)) << "a clock before 1970 counts as 0";

  // Through the load: the file's snapshot reaches the status while it is fresh.
  DeviceHealth stored = full_snapshot();
  // The load uses the fixture's clock, so the fixed time in full_snapshot() is replaced by one a
  // second old.
  stored.collected_at_ms = clock->now_ms() - 1'000;
  // Called only to put the file in place before the load; the result is not needed.
  read(write_device_health(stored));
  ASSERT_TRUE(load_health_state(app));
  EXPECT_EQ(health_state(app).status.lock()->health, stored);
}

TEST(AlertReaderTest, RequiredTextsAndIgnoredExtras) {
  // The extra title is ignored, whereas the device record refuses members it does not know.
  EXPECT_EQ(read_alert(*parse_json_strict(R"({"id":"a","type":"T","severity":"S","title":"x"})")),
            (Alert{"a", "T", std::nullopt, "S"}));
  EXPECT_EQ(read_alert(*parse_json_strict(R"({"id":"a","type":"T","volumeId":"v","severity":"S"})")),
            (Alert{"a", "T", "v", "S"}));
  EXPECT_EQ(read_alert(*parse_json_strict(R"(["a","T",null,"S"])")), (Alert{"a", "T", std::nullopt, "S"}));
  // Each text is valid JSON, so the parse succeeds and the refusal comes from read_alert. The
  // positional form needs all four values: a missing volume must be written as null, not skipped.
  for (const char* refused : {R"({"id":"a","type":"T"})", R"({"id":1,"type":"T","severity":"S"})",
                              R"({"id":"a","type":"T","volumeId":3,"severity":"S"})", R"(["a","T","S"])", "null"}) {
    EXPECT_EQ(read_alert(*parse_json_strict(refused)), std::nullopt) << refused;
  }
}

}  // namespace
}  // namespace velmo::health
