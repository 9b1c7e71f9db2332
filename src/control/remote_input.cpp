/*
 * Checks an event of the technician and plays it through the injector of the control record. The
 * command first parses the event and asks for the session and its capabilities, then locks the
 * record and looks for activity of the local user, then counts the event against the rate limit,
 * and only then posts it. Posting ends with settle_posts, whose time the next event's activity
 * check compares with, so the program's own input is not taken for the user's.
 */
#include "control/remote_input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "common/failure.h"
#include "common/text.h"
#include "core/handoffs.h"
#include "control/control_release.h"
#include "control/control_texts.h"
#include "core/arguments.h"

namespace velmo::control {
namespace {

using platform::MouseButton;
using platform::MouseEventType;

// The US layout's character keys in virtual key code order; '_' marks codes of other keys.
constexpr std::string_view us_layout = "asdfhgzxcv_bqweryt123465=97-80]ou[ip_lj'k;\\,/nm";

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 28> named_keys = {{
    {" ", 49},          {"Enter", 36},       {"Tab", 48},        {"Backspace", 51}, {"Escape", 53}, {"Meta", 55},
    {"Insert", 114},    {"Home", 115},       {"PageUp", 116},    {"Delete", 117},   {"End", 119},   {"PageDown", 121},
    {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},  {"F1", 122},    {"F2", 120},
    {"F3", 99},         {"F4", 118},         {"F5", 96},         {"F6", 97},        {"F7", 98},     {"F8", 100},
    {"F9", 101},        {"F10", 109},        {"F11", 103},       {"F12", 111},
}};

bool is_fraction(double value) { return std::isfinite(value) && value >= 0 && value <= 1; }

bool is_keyboard_event(const InputEvent& event) {
  return std::holds_alternative<PressEvent>(event) || std::holds_alternative<TextEvent>(event);
}

std::optional<std::string> blocked() { return std::string(blocked_word); }

std::optional<std::string> post_button(const ButtonEvent& event, const SharedMonitor& monitor,
                                       const ControlDevices& devices) {
  if (!is_fraction(event.x) || !is_fraction(event.y)) return std::string(position_text);
  std::pair<MouseEventType, MouseButton> kind;
  switch (event.button) {
    case 0:
      kind = {event.down ? MouseEventType::LeftDown : MouseEventType::LeftUp, MouseButton::Left};
      break;
    case 1:
      kind = {event.down ? MouseEventType::OtherDown : MouseEventType::OtherUp, MouseButton::Center};
      break;
    case 2:
      kind = {event.down ? MouseEventType::RightDown : MouseEventType::RightUp, MouseButton::Right};
      break;
    default:
      return std::string(button_text);
  }
  const auto at = monitor_point(monitor, event.x, event.y);
  // The pointer is moved before the button changes, so the press or release happens at the event's
  // own position; a refused move leaves the button unposted.
  if (auto refused = post_mouse_event(devices, MouseEventType::Moved, kind.second, at)) return refused;
  return post_mouse_event(devices, kind.first, kind.second, at);
}

// A press is a whole stroke: the key goes down and up with the same modifier flags. The page's
// Ctrl with "c" becomes key code 8 with the Command flag.
std::optional<std::string> post_press(const PressEvent& event, const ControlDevices& devices) {
  const auto code = virtual_key_code(event.key);
  if (!code) return std::string(key_text);
  // The page's Ctrl is the Mac's Command (its shortcut key), its Meta the Mac's Control.
  std::uint64_t flags = 0;
  if (event.ctrl) flags |= platform::kFlagCommand;
  if (event.alt) flags |= platform::kFlagAlternate;
  if (event.shift) flags |= platform::kFlagShift;
  if (event.meta) flags |= platform::kFlagControl;
  if (!devices.injector().post_key(*code, true, flags)) return blocked();
  if (!devices.injector().post_key(*code, false, flags)) return blocked();
  return std::nullopt;
}

std::u16string utf16_of(char32_t c) {
  if (c < 0x10000) return std::u16string(1, static_cast<char16_t>(c));
  // Above U+FFFF a surrogate pair is needed: U+1F600 leaves 0xF600, which splits into D83D and
  // DE00.
  const char32_t v = c - 0x10000;
  return {static_cast<char16_t>(0xD800 + (v >> 10)), static_cast<char16_t>(0xDC00 + (v & 0x3FF))};
}

std::optional<std::string> post_text(const TextEvent& event, const ControlDevices& devices) {
  const auto characters = utf8_characters(event.text);
  // The whole text is checked before the first character is posted, so a control character at the
  // end means that nothing is typed. The limit counts characters, not bytes.
  if (!characters || characters->empty() || characters->size() > max_text_characters ||
      std::ranges::any_of(*characters, is_control_character)) {
    return std::string(text_incorrect_text);
  }
  for (const char32_t c : *characters) {
    const std::u16string units = utf16_of(c);
    if (!devices.injector().post_unicode(units, true)) return blocked();
    if (!devices.injector().post_unicode(units, false)) return blocked();
  }
  return std::nullopt;
}

}  // namespace

// Named keys are compared exactly, case included. Other keys must be one ASCII letter or digit,
// whose index in us_layout is the code: "A" is lowered to "a" and gives 0, "5" gives 23.
// Punctuation gives none, which also keeps the '_' placeholders from being typed.
std::optional<std::uint16_t> virtual_key_code(std::string_view key) {
  for (const auto& [name, code] : named_keys) {
    if (name == key) return code;
  }
  if (key.size() != 1) return std::nullopt;
  const char c = ascii_lower(key[0]);
  const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  if (!letter_or_digit) return std::nullopt;
  const auto position = us_layout.find(c);
  if (position == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint16_t>(position);
}

platform::DisplayPoint monitor_point(const SharedMonitor& monitor, double x, double y) {
  const double scale = std::isfinite(monitor.scale_factor) && monitor.scale_factor > 0 ? monitor.scale_factor : 1;
  // One is taken off so that the fraction 1 lands on the last pixel, not beyond it: 2560 pixels at
  // offset 0 and scale 2 give 2559 / 2 = 1279.5. A size of 0 counts as 1 and yields the monitor's
  // origin.
  const double width = std::max<std::uint32_t>(monitor.width, 1) - 1.0;
  const double height = std::max<std::uint32_t>(monitor.height, 1) - 1.0;
  return {(x * width + monitor.x) / scale, (y * height + monitor.y) / scale};
}

bool note_local_activity(RemoteControl& record, std::chrono::steady_clock::time_point now) {
  if (!record.devices) return false;
  const auto reading = record.devices->last_local_input();
  if (!reading) return false;
  // The later of the user's last input and the program's last posting is the mark that new input
  // must pass. With 1000 for the user and 1200 for the program, the mark is 1200.
  const std::uint32_t known = control_clock_difference(record.last_local_input_ms, record.last_injected_ms) > 0
                                  ? record.last_local_input_ms
                                  : record.last_injected_ms;
  // The earliest possible time of the reading must lie after the mark, so a doubtful reading is
  // not put down to the user. The latest possible time is then stored, so the same input is not
  // counted again.
  if (control_clock_difference(reading->earliest_ms, known) <= 0) return false;
  record.last_local_input_ms = reading->latest_ms;
  record.paused_until = now + user_pause;
  release_pressed_buttons(record);
  return true;
}

std::optional<std::string> inject_input_event(const InputEvent& event, const SharedMonitor& monitor,
                                              const ControlDevices& devices) {
  // Refused like a missing permission, without pretending to be one: the consent asks for
  // the permission, never for another session.
  if (!devices.desktop_reachable() || !devices.injector().trusted()) return blocked();
  if (const auto* move = std::get_if<MoveEvent>(&event)) {
    if (!is_fraction(move->x) || !is_fraction(move->y)) return std::string(position_text);
    return post_mouse_event(devices, MouseEventType::Moved, MouseButton::Left,
                            monitor_point(monitor, move->x, move->y));
  }
  if (const auto* button = std::get_if<ButtonEvent>(&event)) return post_button(*button, monitor, devices);
  if (const auto* wheel = std::get_if<WheelEvent>(&event)) {
    // Negated in 64 bits: the most negative 32-bit amount has no 32-bit negation.
    const std::int64_t amount =
        std::clamp(-static_cast<std::int64_t>(wheel->delta_y), -max_wheel_pixels, max_wheel_pixels);
    // The cast cannot lose anything after the clamp: a delta of -5000 was turned into 5000 and cut
    // to 1200.
    if (!devices.injector().post_scroll(static_cast<std::int32_t>(amount))) return blocked();
    return std::nullopt;
  }
  if (const auto* press = std::get_if<PressEvent>(&event)) return post_press(*press, devices);
  return post_text(std::get<TextEvent>(event), devices);
}

asio::awaitable<core::CommandAnswer> remote_input(const core::CommandContext& context) {
  const core::App& app = context.app;
  core::Arguments args(context.name, context.args);
  auto event = args.record<InputEvent>("event", read_input_event);
  if (!event) co_return Failure(event.error());

  // Without an authorized session control is released, not merely refused for this event; the
  // missing mouse capability below is treated the same way.
  const auto session = core::handoffs(app).authorize_capture(app);
  if (!session) {
    release_control(app);
    co_return Failure(control_off_word);
  }
  if (!core::handoffs(app).capability_authorized(app, "MOUSE_CONTROL")) {
    release_control(app);
    co_return Failure(control_off_word);
  }
  // A missing keyboard capability refuses just this event and leaves control on, so the mouse
  // still works.
  if (is_keyboard_event(*event) && !core::handoffs(app).capability_authorized(app, "KEYBOARD_CONTROL")) {
    co_return Failure(keyboard_off_word);
  }

  // The record stays locked from here to the end and nothing is awaited meanwhile, so the checks,
  // the posting and the settling of two events cannot interleave.
  auto record = control_state(app).lock();
  if (!record) co_return Failure(assistance_unavailable_text);
  if (!record->control || record->session_id != *session || !record->shared_monitor || !record->devices) {
    co_return Failure(control_off_word);
  }
  const ControlDevices& devices = *record->devices;
  const auto now = devices.now();
  // The detector runs first even during a pause, so fresh activity extends it: input noticed at 10
  // s pauses until 13 s, and more at 12 s until 15 s. Events refused here do not count towards the
  // rate.
  if (note_local_activity(*record, now) || (record->paused_until && now < *record->paused_until)) {
    co_return Failure(user_active_word);
  }
  // The window is fixed and starts with its first event. The 400th event within the second still
  // passes, the 401st is refused, and refused ones do not prolong the window.
  if (!record->rate_window_start || now - *record->rate_window_start >= std::chrono::seconds(1)) {
    record->rate_window_start = now;
    record->rate_count = 1;
  } else if (++record->rate_count > max_events_per_second) {
    co_return Failure(rate_word);
  }
  if (const auto* button = std::get_if<ButtonEvent>(&*event)) {
    if (button->button == 0) record->pressed_left = button->down;
    if (button->button == 1) record->pressed_middle = button->down;
    if (button->button == 2) record->pressed_right = button->down;
  }
  const auto refused = inject_input_event(*event, *record->shared_monitor, devices);
  // Settled before the refusal is looked at, because a refused event may already have posted a
  // part of itself, such as the move before a button.
  record->last_injected_ms = devices.settle_posts();
  if (refused) co_return Failure(*refused);
  co_return Json(nullptr);
}

}  // namespace velmo::control
