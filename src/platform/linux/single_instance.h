// Single instance through a lock file and a Unix socket in an owner-only runtime folder:
// the running copy holds an exclusive lock on "instance.lock" for its whole life and
// listens on "instance.sock"; a later start that finds the lock taken connects to the
// socket and hands its command line over. A socket left behind by a copy that crashed is
// removed by the next copy that gets the lock.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "platform/single_instance.h"

namespace velmo::platform {

class UnixSocketSingleInstance final : public SingleInstance {
 public:
  // `folder` must be (or become) a folder of this user with mode 0700.
  explicit UnixSocketSingleInstance(std::filesystem::path folder);
  ~UnixSocketSingleInstance() override;

  std::expected<InstanceClaim, std::string> claim(const std::vector<std::string>& arguments,
                                                  const std::string& working_folder,
                                                  SecondInstanceCallback on_second_instance) override;

  // "$XDG_RUNTIME_DIR/<name>" when that runtime folder is usable, else "/tmp/<name>-<uid>".
  static std::filesystem::path default_folder(std::string_view name);

 private:
  void listen_loop(SecondInstanceCallback callback);
  void serve_one(int connection, const SecondInstanceCallback& callback);

  std::filesystem::path folder_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread listener_;
};

// Creates `folder` with mode 0700 when missing, then checks that it is a real folder (not a
// link) owned by this user and open to nobody else (a folder of ours with a wider mode is
// narrowed). An error text otherwise.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// The hand-over message: the arguments and the working folder as one JSON object, and the
// strict reader of it (an error for anything else).
std::string encode_hand_over(const std::vector<std::string>& arguments, const std::string& working_folder);
std::expected<std::pair<std::vector<std::string>, std::string>, std::string> decode_hand_over(std::string_view text);

}  // namespace velmo::platform
