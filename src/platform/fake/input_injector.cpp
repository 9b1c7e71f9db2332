/*
 * Each post fills in the Posted fields its kind uses and hands the event to record(), which
 * refuses it or appends it to the list. A recorded mouse move also becomes the position that
 * pointer_location() reports. One mutex guards list and pointer, while the failure countdown is a
 * separate atomic.
 */
#include "platform/fake/input_injector.h"

namespace velmo::platform {

std::optional<DisplayPoint> FakeInputInjector::pointer_location() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

bool FakeInputInjector::post_mouse(MouseEventType type, MouseButton button, DisplayPoint at) {
  Posted event;
  event.kind = Posted::Kind::Mouse;
  event.mouse = type;
  event.button = button;
  event.at = at;
  if (!record(std::move(event))) return false;
  // Comes after record() has released mutex_, since set_pointer() locks it again; a refused move
  // leaves the pointer alone.
  if (type == MouseEventType::Moved) set_pointer(at);
  return true;
}

bool FakeInputInjector::post_scroll(std::int32_t pixels) {
  Posted event;
  event.kind = Posted::Kind::Scroll;
  event.pixels = pixels;
  return record(std::move(event));
}

bool FakeInputInjector::post_key(std::uint16_t virtual_key, bool down, std::uint64_t flags) {
  Posted event;
  event.kind = Posted::Kind::Key;
  event.key = virtual_key;
  event.down = down;
  event.flags = flags;
  return record(std::move(event));
}

bool FakeInputInjector::post_unicode(const std::u16string& utf16, bool down) {
  Posted event;
  event.kind = Posted::Kind::Unicode;
  event.down = down;
  event.text = utf16;
  return record(std::move(event));
}

std::vector<FakeInputInjector::Posted> FakeInputInjector::posted() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void FakeInputInjector::clear() {
  std::lock_guard lock(mutex_);
  posted_.clear();
}

void FakeInputInjector::set_pointer(std::optional<DisplayPoint> at) {
  std::lock_guard lock(mutex_);
  pointer_ = at;
}

bool FakeInputInjector::record(Posted event) {
  // With fail_after at 2, two posts pass (2 to 1, 1 to 0) and the third is refused.
  int left = fail_after.load();
  if (left == 0) return false;
  if (left > 0) fail_after.store(left - 1);
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(event));
  return true;
}

}  // namespace velmo::platform
