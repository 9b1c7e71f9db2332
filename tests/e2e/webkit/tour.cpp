/*
 * Reads lists of screens from JSON files and drives a page through them, saving a PNG named after
 * the screen once its ready selector is found. Reading comes first: read_tour passes its files to
 * read_tour_file, which checks the entries and their steps, and the first fault ends the reading
 * with a text saying where it lies. A visit then starts from the home screen, so it does not build
 * on the screen the previous visit left open. The waits of a visit are each given the whole of
 * limit_, so a visit of several steps may take several times that long.
 */
#include "e2e/webkit/tour.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "common/failure.h"

namespace velmo::e2e {
namespace fs = std::filesystem;
namespace {

// The name becomes the screenshot's file name, so it has 1 to 64 characters and no slash, dot or
// capital: "settings-2" passes, "Settings" and "a/b" do not.
bool plain_name(const std::string& name) {
  return !name.empty() && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The one list of key names a tour may use: read_step checks against it and run takes the code to
// send from it, so a new key needs an entry here and nothing else.
const std::map<std::string, std::string, std::less<>>& key_codes() {
  static const std::map<std::string, std::string, std::less<>> codes{
      {"Escape", kEscapeKey}, {"Enter", kEnterKey}, {"Tab", kTabKey}};
  return codes;
}

std::expected<TourStep, std::string> read_step(const Json& value) {
  // The member's name is the kind and its value the argument. Two members, as in {"click": "#a",
  // "wait": "#b"}, are refused because the object would not say which comes first.
  if (!value.is_object() || value.size() != 1) return Failure("a step is an object with one member");
  const auto& [kind, argument] = *value.items().begin();
  // Shared by the kinds that take one text. It lands in target, which therefore holds a selector,
  // a script or a key name depending on the kind.
  const auto text_argument = [&](TourStep::Kind step_kind) -> std::expected<TourStep, std::string> {
    if (!argument.is_string() || argument.get<std::string>().empty()) {
      return Failure("step \"" + kind + "\" takes a non-empty text");
    }
    return TourStep{step_kind, argument.get<std::string>(), {}};
  };
  if (kind == "click") return text_argument(TourStep::Kind::Click);
  if (kind == "wait") return text_argument(TourStep::Kind::Wait);
  if (kind == "script") return text_argument(TourStep::Kind::Script);
  if (kind == "key") {
    auto step = text_argument(TourStep::Kind::Key);
    // The test of step comes first: a step already refused has no target to read and must keep its
    // own message.
    if (step && !key_codes().contains(step->target)) return Failure("unknown key \"" + step->target + "\"");
    return step;
  }
  if (kind == "type") {
    // The size is tested before the elements are read. The selector must not be empty but the text
    // may be, so ["#q", ""] is accepted.
    if (!argument.is_array() || argument.size() != 2 || !argument[0].is_string() || !argument[1].is_string() ||
        argument[0].get<std::string>().empty()) {
      return Failure("step \"type\" takes [\"<selector>\", \"<text>\"]");
    }
    return TourStep{TourStep::Kind::Type, argument[0].get<std::string>(), argument[1].get<std::string>()};
  }
  if (kind == "home") {
    if (argument != Json(true)) return Failure("step \"home\" takes true");
    return TourStep{TourStep::Kind::Home, {}, {}};
  }
  return Failure("unknown step \"" + kind + "\"");
}

std::expected<TourScreen, std::string> read_screen(const Json& value, std::string origin) {
  if (!value.is_object()) return Failure("an entry is an object");
  // Since "steps" is optional, a misspelt "step" would otherwise go unnoticed and the shot would
  // show the wrong screen.
  for (const auto& [member, ignored] : value.items()) {
    if (member != "name" && member != "steps" && member != "ready") return Failure("unknown member \"" + member + "\"");
  }
  TourScreen screen;
  screen.origin = std::move(origin);
  if (!value.contains("name") || !value["name"].is_string() || !plain_name(value["name"].get<std::string>())) {
    return Failure("\"name\" must be a file name of a-z, 0-9, \"-\" and \"_\"");
  }
  screen.name = value["name"].get<std::string>();
  if (!value.contains("ready") || !value["ready"].is_string() || value["ready"].get<std::string>().empty()) {
    return Failure("\"ready\" must be a CSS selector");
  }
  screen.ready = value["ready"].get<std::string>();
  // Without steps, the visit goes from the home screen straight to waiting for the ready selector.
  if (value.contains("steps")) {
    if (!value["steps"].is_array()) return Failure("\"steps\" must be a list");
    std::size_t index = 0;
    for (const Json& step : value["steps"]) {
      auto read = read_step(step);
      if (!read) return Failure("step " + std::to_string(index) + ": " + read.error());
      screen.steps.push_back(std::move(*read));
      ++index;
    }
  }
  return screen;
}

// Words a step for visit's failure message. The typed text and the script's source are left out.
std::string describe(const TourStep& step) {
  switch (step.kind) {
    case TourStep::Kind::Click:
      return "click " + step.target;
    case TourStep::Kind::Type:
      return "type into " + step.target;
    case TourStep::Kind::Wait:
      return "wait " + step.target;
    case TourStep::Kind::Script:
      return "script";
    case TourStep::Kind::Home:
      return "home";
    case TourStep::Kind::Key:
      return "key " + step.target;
  }
  return "step";
}

}  // namespace

std::vector<fs::path> tour_files(const fs::path& folder) {
  std::vector<fs::path> files;
  // With an error code, a folder that cannot be opened gives an empty list, which the caller
  // cannot tell from a folder without tour files.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    // "screens.json" and "screens-overlay.json" are taken; a folder of such a name is not.
    if (entry.is_regular_file() && name.starts_with("screens") && name.ends_with(".json"))
      files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the order of the files the same from run to run.
  std::ranges::sort(files);
  return files;
}

std::expected<std::vector<TourScreen>, std::string> read_tour_file(const fs::path& file) {
  const std::string label = file.filename().string();
  std::ifstream in(file, std::ios::binary);
  if (!in) return Failure(label + ": cannot be read");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const auto parsed = parse_json_strict(text);
  if (!parsed) return Failure(label + ": not JSON (" + parsed.error() + ")");
  if (!parsed->is_array()) return Failure(label + ": a list of screens is expected");
  std::vector<TourScreen> screens;
  for (std::size_t index = 0; index < parsed->size(); ++index) {
    const Json& entry = (*parsed)[index];
    // Counted from 0. With the name added, a fault in the second step of the third entry reads:
    // screens.json#2 (settings): step 1: unknown step "hover".
    std::string origin = label + "#" + std::to_string(index);
    // The entry has not been checked yet, so its shape is tested here too. A name that read_screen
    // will refuse still appears in the message.
    if (entry.is_object() && entry.contains("name") && entry["name"].is_string()) {
      origin += " (" + entry["name"].get<std::string>() + ")";
    }
    auto screen = read_screen(entry, origin);
    if (!screen) return Failure(origin + ": " + screen.error());
    screens.push_back(std::move(*screen));
  }
  return screens;
}

std::expected<std::vector<TourScreen>, std::string> read_tour(const std::vector<fs::path>& files) {
  std::vector<TourScreen> all;
  // Maps a name to the origin that took it, across the files: two screens of one name would write
  // the same PNG.
  std::map<std::string, std::string> seen;
  for (const auto& file : files) {
    auto screens = read_tour_file(file);
    if (!screens) return Failure(screens.error());
    for (auto& screen : *screens) {
      if (const auto it = seen.find(screen.name); it != seen.end()) {
        return Failure(screen.origin + ": the name \"" + screen.name + "\" is taken by " + it->second);
      }
      // Copies the name and origin before the next line moves the screen away.
      seen.emplace(screen.name, screen.origin);
      all.push_back(std::move(screen));
    }
  }
  return all;
}

std::expected<void, std::string> ScreenTour::home() {
  // An open dialog or popover sits over the page: Escape closes it (two may be open).
  for (int open = 0; open < 2; ++open) {
    const auto covered = driver_.execute(
        R"js(return document.querySelector("[role=dialog], [aria-modal=true], [aria-expanded=true]") !== null)js");
    // A failed script ends the loop just as an uncovered page does; its error is dropped here, and
    // the waits below report their own.
    if (!covered || *covered != Json(true)) break;
    (void)driver_.press_key(kEscapeKey);
  }
  // A screen of another page of the bundle (the overlay and banner pages, reached with a
  // query) goes back to the main page, which has none.
  (void)driver_.execute(R"js(if (location.search !== "") location.search = ""; return true;)js");
  // Looked up after the query is cleared, because changing location.search loads the page again
  // and an element found earlier would belong to the page before.
  auto brand = driver_.wait_for(".dudadu-brand", limit_);
  if (!brand) return Failure(brand.error());
  if (auto clicked = driver_.click(*brand); !clicked) return Failure(clicked.error());
  // A click that succeeds does not prove that the home screen opened, so its marker is awaited
  // before a step runs.
  auto shown = driver_.wait_for("[data-screen=home]", limit_);
  if (!shown) return Failure(shown.error());
  return {};
}

std::expected<void, std::string> ScreenTour::run(const TourStep& step) {
  switch (step.kind) {
    case TourStep::Kind::Home:
      return home();
    case TourStep::Kind::Wait: {
      auto found = driver_.wait_for(step.target, limit_);
      if (!found) return Failure(found.error());
      return {};
    }
    case TourStep::Kind::Click: {
      auto found = driver_.wait_for(step.target, limit_);
      if (!found) return Failure(found.error());
      return driver_.click(*found);
    }
    case TourStep::Kind::Type: {
      auto found = driver_.wait_for(step.target, limit_);
      if (!found) return Failure(found.error());
      return driver_.type(*found, step.text);
    }
    case TourStep::Kind::Script: {
      // The target is a script here, not a selector: the step waits for its condition under the
      // same limit.
      auto held = driver_.wait_until(step.target, limit_);
      if (!held) return Failure(held.error());
      return {};
    }
    case TourStep::Kind::Key:
      // The result of find is used without a test for end(), which holds because read_step refuses
      // key names outside the map. A step built by other means must keep to those names.
      return driver_.press_key(key_codes().find(step.target)->second);
  }
  return Failure("unknown step");
}

std::expected<void, std::string> ScreenTour::visit(const TourScreen& screen) {
  if (auto back = home(); !back) return Failure(screen.origin + ": home: " + back.error());
  for (std::size_t index = 0; index < screen.steps.size(); ++index) {
    // The first failing step ends the visit, and no screenshot is taken.
    if (auto done = run(screen.steps[index]); !done) {
      return Failure(screen.origin + ": step " + std::to_string(index) + " (" + describe(screen.steps[index]) +
                     "): " + done.error());
    }
  }
  auto ready = driver_.wait_for(screen.ready, limit_);
  if (!ready) return Failure(screen.origin + ": ready: " + ready.error());
  // plain_name keeps this path directly inside shots_, and read_tour's check for taken names keeps
  // one screen from overwriting another's picture.
  if (auto shot = driver_.screenshot(shots_ / (screen.name + ".png")); !shot) {
    return Failure(screen.origin + ": screenshot: " + shot.error());
  }
  return {};
}

}  // namespace velmo::e2e
