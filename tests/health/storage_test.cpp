// The storage inventory from a given volume list and home folder.
#include <fstream>

#include <gtest/gtest.h>

#include "support/care_account_fixture.h"
#include "health/storage.h"
#include "platform/fake/user_folders.h"
#include "platform/linux/user_folders.h"

namespace velmo::care_test {
namespace {

using technical::DiskKind;
using technical::MountedVolume;

// The home folder is absent and the time is fixed, so the result depends only on the four volumes.
// The number reported is the position in the input list: the stick at index 2 comes out as number
// 2 although it is first in the external list, because the share before it went to the network
// list.
TEST(StorageInventory, VolumesLandInTheirListsWithTheirPositions) {
  // Each row holds name, mount point, file system, total bytes, free bytes, removable flag and
  // kind of medium. Two rows are edge cases: the stick claims 80 free bytes out of 64, and the
  // last disk is mounted at the root but flagged removable, which is enough to make it external.
  const std::vector<MountedVolume> volumes = {
      {"Macintosh HD", "/", "apfs", 1000, 400, false, DiskKind::SSD},
      {"Partage", "/Volumes/Partage", "smbfs", 500, 100, false, DiskKind::Unknown},
      {"Clé USB", "/Volumes/Cle", "msdos", 64, 80, false, DiskKind::Unknown},
      {"Disque", "/", "hfs", 10, 5, true, DiskKind::HDD},
  };
  const Json inventory = health::storage_inventory(volumes, std::nullopt, 42);
  // Comparing the text also pins the key order and the explicit nulls, which lookups by key would
  // not notice.
  EXPECT_EQ(
      to_json_text(inventory["internal"]),
      R"([{"number":0,"model":null,"bus":null,"media":"SSD","external":false,"sizeBytes":1000,)"
      R"("partitions":[{"letter":"Macintosh HD","label":null,"fileSystem":"APFS","totalBytes":1000,"freeBytes":400}]}])");
  ASSERT_EQ(inventory["external"].size(), 2u);
  EXPECT_EQ(inventory["external"][0]["number"], 2);
  // An unknown kind of medium is reported as null.
  EXPECT_TRUE(inventory["external"][0]["media"].is_null());
  // Free space is limited to the total: 80 out of 64 becomes 64.
  EXPECT_EQ(inventory["external"][0]["partitions"][0]["freeBytes"], 64);
  EXPECT_EQ(inventory["external"][1]["media"], "HDD");
  EXPECT_EQ(to_json_text(inventory["network"]),
            R"([{"letter":"Partage","remote":null,"available":true,"totalBytes":500,"freeBytes":100}])");
  EXPECT_EQ(inventory["cloud"], Json::array());
  EXPECT_EQ(inventory["unknown"], Json::array());
  EXPECT_EQ(inventory["collectedAtMs"], 42);
  // The match is exact and case-sensitive, so neither capitals nor a longer name such as nfs4
  // counts.
  for (const char* type : {"smbfs", "afpfs", "webdav", "nfs", "ftp"}) EXPECT_TRUE(health::is_network_filesystem(type));
  for (const char* type : {"SMBFS", "nfs4", "apfs"}) EXPECT_FALSE(health::is_network_filesystem(type));
}

// The folders are created out of order to make the sorting visible. A bare OneDrive and the
// Personal suffix both give the plain provider name, another suffix gives the professional one,
// and a folder of no known service such as Notes gives no record.
TEST(StorageInventory, CloudFoldersInSortedOrderThenICloudThenTheOlderDropbox) {
  // The process id keeps parallel runs apart; the removal that follows clears what an earlier run
  // with the same id may have left.
  const auto home = std::filesystem::path(::testing::TempDir()) / ("velmo-cloud-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  const auto storage = home / "Library/CloudStorage";
  for (const char* name :
       {"OneDrive-Personal", "OneDrive-Cabinet", "GoogleDrive-someone", "Box-Box", "Notes", "OneDrive"}) {
    std::filesystem::create_directories(storage / name);
  }
  // A regular file with a provider's name must not count as a folder. The single Dropbox expected
  // below is the one directly in the home folder, as its mode text shows.
  std::ofstream(storage / "Dropbox") << "un fichier";
  std::filesystem::create_directories(home / "Library/Mobile Documents/com~apple~CloudDocs");
  std::filesystem::create_directories(home / "Dropbox");
  const Json cloud = health::cloud_folders(home);
  std::vector<std::string> providers;
  for (const auto& record : cloud) providers.push_back(record["provider"].get<std::string>());
  EXPECT_EQ(providers, (std::vector<std::string>{"Box", "Google Drive", "OneDrive", "OneDrive (professionnel)",
                                                 "OneDrive", "iCloud Drive", "Dropbox"}));
  EXPECT_EQ(cloud[0]["folder"], (storage / "Box-Box").string());
  EXPECT_EQ(cloud[0]["mode"], "Fichiers à la demande : l’application du service les télécharge à l’ouverture");
  EXPECT_EQ(cloud.back()["mode"], "Dossier synchronisé sur cet ordinateur");

  // Only the first 16 names in byte order are looked at.
  for (int i = 0; i < 20; ++i) std::filesystem::create_directories(storage / ("A" + std::to_string(10 + i)));
  // The names A10 to A25 fill the 16 places, so this folder and the Box, Google Drive and OneDrive
  // ones sort too late to be seen. The iCloud and home Dropbox folders are still found, because
  // they do not use up any of those places.
  std::filesystem::create_directories(storage / "Dropbox-Perso");
  std::vector<std::string> after;
  for (const auto& record : health::cloud_folders(home)) after.push_back(record["provider"].get<std::string>());
  EXPECT_EQ(after, (std::vector<std::string>{"iCloud Drive", "Dropbox"}));
  std::filesystem::remove_all(home);
}

// The roots found by cloud_roots_in are handed to cloud_folders, which lists the home Dropbox
// first and then those roots. Insync is reported as Google Drive, and the smb-share mount gives no
// row because it is no cloud service.
TEST(StorageInventory, TheLinuxClientsFoldersAreFound) {
  const auto home = std::filesystem::path(::testing::TempDir()) / ("velmo-cloud-linux-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  // Placing the runtime folder under the home lets one removal clean up both.
  const auto runtime = home / "run";
  for (const char* folder : {"OneDrive", "Insync", "Dropbox"}) std::filesystem::create_directories(home / folder);
  for (const char* mount : {"onedrive:host=outlook.com,user=camille", "google-drive:host=gmail.com,user=camille",
                            "smb-share:server=nas,share=photos"}) {
    std::filesystem::create_directories(runtime / "gvfs" / mount);
  }
  const Json cloud = health::cloud_folders(home, platform::cloud_roots_in(home, runtime));
  std::vector<std::string> rows;
  for (const auto& record : cloud) {
    // One string per record lets a single comparison check provider, folder, mode and order
    // together.
    rows.push_back(record["provider"].get<std::string>() + " " + record["folder"].get<std::string>() + " " +
                   record["mode"].get<std::string>());
  }
  const std::string synced = "Dossier synchronisé sur cet ordinateur";
  const std::string on_demand = "Fichiers à la demande : le bureau les télécharge à l’ouverture";
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{
          "Dropbox " + (home / "Dropbox").string() + " " + synced,
          "OneDrive " + (home / "OneDrive").string() + " " + synced,
          "Google Drive " + (home / "Insync").string() + " " + synced,
          "Google Drive " + (runtime / "gvfs/google-drive:host=gmail.com,user=camille").string() + " " + on_demand,
          "OneDrive " + (runtime / "gvfs/onedrive:host=outlook.com,user=camille").string() + " " + on_demand,
      }));
  std::filesystem::remove_all(home);
}

class StorageCommandTest : public CareAccountFixture {};

// Only the keys and their order are checked, since the values depend on the computer running the
// test.
TEST_F(StorageCommandTest, TheCommandAnswersTheInventory) {
  const core::CommandContext context{app, "dudadu_storage_inventory", Json::object(), "main"};
  auto answer = run(health::dudadu_storage_inventory(context));
  ASSERT_TRUE(answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : answer->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"internal", "external", "network", "cloud", "unknown", "collectedAtMs"}));
}

TEST_F(StorageCommandTest, TheCloudFoldersAreUnderTheSystemsHomeThenItsOwnRoots) {
  // The environment's HOME stays the fixture's: only the placed folders may count.
  const auto other = temp / "autre";
  std::filesystem::create_directories(other / "Dropbox");
  std::filesystem::create_directories(home / "Library/Mobile Documents/com~apple~CloudDocs");
  auto folders = std::make_shared<platform::FakeUserFolders>();
  folders->set_home(other);
  // These folders are never created here, yet both are expected: the roots are taken as given, in
  // this order, and their access decides the mode text.
  folders->set_cloud_roots({{"OneDrive", "/run/user/1000/gvfs/onedrive:host=outlook.com,user=camille",
                             platform::CloudRoot::Access::OnDemand},
                            {"Google Drive", other / "Insync", platform::CloudRoot::Access::Synced}});
  app.provide<platform::UserFolders>(folders);
  const core::CommandContext context{app, "dudadu_storage_inventory", Json::object(), "main"};
  auto answer = run(health::dudadu_storage_inventory(context));
  ASSERT_TRUE(answer);
  std::vector<std::string> rows;
  for (const auto& record : (*answer)["cloud"]) {
    rows.push_back(record["provider"].get<std::string>() + " " + record["folder"].get<std::string>() + " " +
                   record["mode"].get<std::string>());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Dropbox " + (other / "Dropbox").string() + " Dossier synchronisé sur cet ordinateur",
                      "OneDrive /run/user/1000/gvfs/onedrive:host=outlook.com,user=camille Fichiers à la demande : "
                      "le bureau les télécharge à l’ouverture",
                      "Google Drive " + (other / "Insync").string() + " Dossier synchronisé sur cet ordinateur",
                  }));

  // No home folder: no cloud folder, not even the system's own roots.
  folders->set_home(std::nullopt);
  // The fake is shared with the application, so changing its home is enough for the second call to
  // see it, provided the command asks for the home each time.
  answer = run(health::dudadu_storage_inventory(context));
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["cloud"], Json::array());
}

}  // namespace
}  // namespace velmo::care_test
