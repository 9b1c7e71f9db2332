// Owner-only folders of the program outside its data folder: the runtime folder that holds
// the instance socket and the icon's image, and the web engine's data and cache folders.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmo::platform {

// Creates `folder` with mode 0700 when missing, then checks that it is a real folder (not a
// link) owned by this user and open to nobody else (a folder of ours with a wider mode is
// narrowed). An error text otherwise.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// The same for a folder whose content can be made again (the web engine's stores): a
// file, a link or another user's folder in its place is kept aside under a name of its own
// (common's keep_damaged_entry_aside) and a fresh folder made. The error, should that fail
// too, begins with `what` and names the folder.
std::expected<void, std::string> ensure_renewable_private_folder(const std::filesystem::path& folder,
                                                                 std::string_view what);

}  // namespace velmo::platform
