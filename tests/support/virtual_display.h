// A private X display for the real web engine: Xvfb picks a free display number itself
// (-displayfd), so processes can run side by side. Also points HOME and the XDG folders at
// a fresh temporary folder, so the engine writes nothing to the real home.
#pragma once

#include <filesystem>
#include <string>

namespace velmo::shell_test {

class VirtualDisplay {
 public:
  // The one display of this process, started on first use; DISPLAY names it.
  static VirtualDisplay& instance();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N", empty when Xvfb did not start
  const std::string& error() const { return error_; }

 private:
  VirtualDisplay();
  void prepare_environment();

  int pid_ = -1;
  std::string name_;
  std::string error_;
  std::filesystem::path home_;
};

}  // namespace velmo::shell_test
