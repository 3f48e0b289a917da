/*
 * Drives an X server through one connection held in `display_`, sending pointer and key events
 * with XTest so the server treats them as device input. The connection is opened once and closed
 * by the destructor; when it is null, every gesture returns at once and does nothing. A click is a
 * press then a release; a drag calls `press`, `move_to` and `release` in that order. Each event is
 * followed by `XSync`, so the server has processed it before the pause starts.
 */
#include "x_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <thread>

namespace tq::gui_fixture {

namespace {
::Display* dpy(void* d) { return static_cast<::Display*>(d); }
// A short pause between the events of one gesture, as a hand makes.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }
}  // namespace

XHand::XHand(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // A server without XTest counts as no display at all: `ok()` then reports false.
  if (display_ && !XTestQueryExtension(dpy(display_), &event_base, &error_base, &major, &minor)) {
    XCloseDisplay(dpy(display_));
    display_ = nullptr;
  }
}

XHand::~XHand() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::optional<ScreenBox> XHand::main_window() const {
  if (!display_) return std::nullopt;
  ::Display* d = dpy(display_);
  ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &count)) return std::nullopt;
  std::optional<ScreenBox> best;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    // Override-redirect windows, such as menus and tooltips, are skipped even when they are the
    // largest.
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
    if (!best || a.width * a.height > best->width * best->height) best = ScreenBox{a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return best;
}

void XHand::click(int x, int y) const {
  press(x, y);
  release();
}

void XHand::press(int x, int y) const {
  if (!display_) return;
  ::Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  pause();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  pause();
}

void XHand::move_to(int x, int y) const {
  if (!display_) return;
  ::Display* d = dpy(display_);
  ::Window root = 0, child = 0;
  int from_x = 0, from_y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &from_x, &from_y, &wx, &wy, &mask);
  constexpr int kSteps = 10;
  for (int i = 1; i <= kSteps; ++i) {
    // Multiplying before dividing makes the last step land exactly: from 100 to 205 the steps give
    // 110, 121 and so on up to 205.
    XTestFakeMotionEvent(d, -1, from_x + (x - from_x) * i / kSteps, from_y + (y - from_y) * i / kSteps, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pause();
}

void XHand::release() const {
  if (!display_) return;
  ::Display* d = dpy(display_);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  pause();
}

void XHand::key(const std::string& name) const {
  if (!display_) return;
  ::Display* d = dpy(display_);
  const KeySym sym = XStringToKeysym(name.c_str());
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  // Zero means an unknown name or a symbol that no key of the current layout carries; nothing is
  // sent.
  if (code == 0) return;
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XSync(d, False);
  pause();
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  pause();
}

}  // namespace tq::gui_fixture
