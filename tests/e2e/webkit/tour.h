// The screen tour: the lists of screens in `screens*.json` beside this file, walked in the
// real program by a WebDriver session. Each list is
//   [{"name": "parametres", "steps": [<step>...], "ready": "<css selector>"}]
// with the steps
//   {"click": "<css>"}             waits for the element to show, then clicks it
//   {"type": ["<css>", "<text>"]}  waits for the element, then types the text into it
//   {"wait": "<css>"}              waits for the element to show
//   {"script": "<js>"}             waits until the body answers a truthy value
//   {"home": true}                 back to the home screen (Escape while a dialog or popover
//                                  is open, then the brand link)
//   {"key": "<name>"}              presses a key on the focused element: Escape, Enter, Tab
// Every entry starts from the home screen; a screenshot "<name>.png" is taken once its
// ready selector shows.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/webkit/webdriver.h"

namespace velmo::e2e {

struct TourStep {
  enum class Kind { Click, Type, Wait, Script, Home, Key };
  Kind kind = Kind::Wait;
  std::string target;  // the selector, the script or the key name
  std::string text;    // what Type types
};

struct TourScreen {
  std::string name;
  std::vector<TourStep> steps;
  std::string ready;
  std::string origin;  // "<file>#<index>", for messages
};

// The lists of `folder` whose names match screens*.json, in name order.
std::vector<std::filesystem::path> tour_files(const std::filesystem::path& folder);

// Reads one list strictly: an unknown step kind or member, a missing or empty name or
// ready selector, a name that is not a plain file name (a-z, 0-9, "-", "_") refuse the
// file, naming the entry.
std::expected<std::vector<TourScreen>, std::string> read_tour_file(const std::filesystem::path& file);

// Reads all `files`; names must be unique across them.
std::expected<std::vector<TourScreen>, std::string> read_tour(const std::vector<std::filesystem::path>& files);

class ScreenTour {
 public:
  ScreenTour(WebDriver& driver, std::filesystem::path shots, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : driver_(driver), shots_(std::move(shots)), limit_(limit) {}

  // Back to the home screen: closes what is open over the page and follows the brand link.
  std::expected<void, std::string> home();
  // From the home screen, the entry's steps, its ready selector and its screenshot; the
  // error names the entry and the step that did not come within the limit.
  std::expected<void, std::string> visit(const TourScreen& screen);

 private:
  std::expected<void, std::string> run(const TourStep& step);

  WebDriver& driver_;
  std::filesystem::path shots_;
  std::chrono::milliseconds limit_;
};

}  // namespace velmo::e2e
