/*
 * Holds the folder answers a test sets and hands them out as copies, under one mutex, so a test
 * can change an answer while another thread asks.
 */
#include "platform/fake/user_folders.h"

namespace velmo::platform {

void FakeUserFolders::set_home(std::optional<std::filesystem::path> folder) {
  std::lock_guard held(mutex_);
  home_ = std::move(folder);
}

void FakeUserFolders::name_folder(StandardFolder folder, std::optional<std::filesystem::path> path) {
  std::lock_guard held(mutex_);
  // An empty optional erases the entry, so named_folder() answers nullopt again rather than an
  // empty path.
  if (path) {
    named_[folder] = std::move(*path);
  } else {
    named_.erase(folder);
  }
}

void FakeUserFolders::set_cloud_roots(std::vector<CloudRoot> roots) {
  std::lock_guard held(mutex_);
  cloud_roots_ = std::move(roots);
}

std::optional<std::filesystem::path> FakeUserFolders::home() const {
  std::lock_guard held(mutex_);
  return home_;
}

std::optional<std::filesystem::path> FakeUserFolders::named_folder(StandardFolder folder) const {
  std::lock_guard held(mutex_);
  const auto found = named_.find(folder);
  if (found == named_.end()) return std::nullopt;
  return found->second;
}

std::vector<CloudRoot> FakeUserFolders::cloud_roots() const {
  std::lock_guard held(mutex_);
  return cloud_roots_;
}

}  // namespace velmo::platform
