// The real web engine for tests: a private Xvfb display (a free display number picked by
// Xvfb itself, so test processes can run side by side), private HOME/XDG folders, and one
// GtkWebViewHost on the embedded assets for the whole test process.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/glib_main_thread.h"
#include "platform/linux/webview/gtk_web_view_host.h"

namespace velmo::shell_test {

// How long a test waits for the engine to load a page or reach a state: a web process starts
// in well under a second on a quiet machine, but a sanitizer build on a loaded one can take
// tens of seconds, and only a state that never comes should fail.
inline constexpr std::chrono::seconds kEngineWait{60};

class WebEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  static platform::GtkWebViewHost& host();
  // Whether this process has made its engine already (it makes one, at the first suite).
  static bool shared_engine_made();
  static platform::GlibMainThread& main_thread();
  static const std::string& display();

  // Creates a window of our own page (or of `url`) and waits for its first load.
  void open_window(const std::string& label, const std::string& url = "", bool visible = true);
  // Runs an async function body in window `label`; fails the test on a script error.
  Json run(const std::string& label, const std::string& body, bool child = false);
  // Takes a picture of the whole display into the test artifacts folder; its path.
  std::filesystem::path screenshot(const std::string& name);
};

// Where tests leave pictures and logs: build/<preset>/artifacts.
std::filesystem::path artifacts_folder();

// Ends the engine's page processes this test process started, as a crash ends them; how
// many it ended.
int kill_engine_page_processes();

}  // namespace velmo::shell_test
