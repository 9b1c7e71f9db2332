/*
 * Answers path queries from a stored root; the data folder is built on the root query, so one
 * planted text fails both.
 */
#include "platform/fake/fixed_paths.h"

namespace velmo::platform {

FixedPaths::FixedPaths(std::filesystem::path root, std::string_view bundle_identifier)
    : root_(std::move(root)), bundle_identifier_(bundle_identifier) {}

std::expected<std::filesystem::path, std::string> FixedPaths::app_data_root() const {
  std::lock_guard held(mutex_);
  if (failure_) return std::unexpected(*failure_);
  return root_;
}

std::expected<std::filesystem::path, std::string> FixedPaths::app_data_folder() const {
  // Takes no lock itself: app_data_root() locks mutex_, which one thread must not lock twice.
  auto root = app_data_root();
  if (!root) return std::unexpected(std::move(root.error()));
  return *root / bundle_identifier_;
}

void FixedPaths::fail_with(std::optional<std::string> text) {
  std::lock_guard held(mutex_);
  failure_ = std::move(text);
}

}  // namespace velmo::platform
