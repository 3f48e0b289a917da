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
    if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
    if (!best || a.width * a.height > best->width * best->height) best = ScreenBox{a.x, a.y, a.width, a.height};
  }
  if (children) XFree(children);
  return best;
}

void XHand::click(int x, int y) const {
  if (!display_) return;
  ::Display* d = dpy(display_);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  pause();
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  pause();
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  pause();
}

void XHand::key(const std::string& name) const {
  if (!display_) return;
  ::Display* d = dpy(display_);
  const KeySym sym = XStringToKeysym(name.c_str());
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) return;
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XSync(d, False);
  pause();
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  pause();
}

}  // namespace tq::gui_fixture
