// Single instance through a lock file in the data folder and a Unix socket in an
// owner-only runtime folder: the running copy holds an exclusive lock on "instance.lock"
// for its whole life, listens on "instance.sock" and writes that socket's path into the
// lock file; a later start that finds the lock taken connects to the path written there
// and hands its command line over. So the one copy per data folder holds whatever runtime
// folder each start is given (another XDG_RUNTIME_DIR, or none), and a runtime folder that
// cannot be used (another user's) costs only the hand-over's usual place, not the start.
// A socket left behind by a copy that crashed is removed by the next copy that gets the
// lock. Each connection is served apart, so a client that stalls holds back nobody.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/linux/private_folder.h"
#include "platform/single_instance.h"

namespace velmo::platform {

class UnixSocketSingleInstance final : public SingleInstance {
 public:
  // `lock_folder`: the data folder the copy guards (made by the caller). `socket_folder`
  // must be (or become) a folder of this user with mode 0700; when it cannot, the socket
  // goes into a fresh private folder under /tmp. With one folder, both live there.
  UnixSocketSingleInstance(std::filesystem::path lock_folder, std::filesystem::path socket_folder);
  explicit UnixSocketSingleInstance(std::filesystem::path folder);
  ~UnixSocketSingleInstance() override;

  std::expected<InstanceClaim, std::string> claim(const std::vector<std::string>& arguments,
                                                  const std::string& working_folder,
                                                  SecondInstanceCallback on_second_instance) override;

  // "$XDG_RUNTIME_DIR/<name>" when that runtime folder is usable, else "/tmp/<name>-<uid>".
  static std::filesystem::path default_folder(std::string_view name);

 private:
  std::expected<InstanceClaim, std::string> hand_over(int lock_fd, const std::vector<std::string>& arguments,
                                                      const std::string& working_folder) const;
  // Binds and announces the socket; false when no folder could take it.
  bool start_listening(int lock_fd, SecondInstanceCallback callback);
  void listen_loop(SecondInstanceCallback callback);

  std::filesystem::path lock_folder_;
  std::filesystem::path socket_folder_;
  std::filesystem::path socket_path_;      // where this copy listens, once it does
  std::filesystem::path fallback_folder_;  // made under /tmp when socket_folder_ was unusable
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread listener_;
};

// The socket's path as the lock file holds it: the path and a line feed (an unfinished
// write has none, and is not taken).
std::string lock_file_text(const std::filesystem::path& socket_path);
std::optional<std::filesystem::path> read_lock_file_text(std::string_view text);

// The hand-over message: the arguments and the working folder as one JSON object, and the
// strict reader of it (an error for anything else).
std::string encode_hand_over(const std::vector<std::string>& arguments, const std::string& working_folder);
std::expected<std::pair<std::vector<std::string>, std::string>, std::string> decode_hand_over(std::string_view text);

}  // namespace velmo::platform
