#pragma once
// Real input for the window tests: pointer clicks and key presses sent to the private X server
// through its XTest extension, as a user's hand would send them. The X headers stay in
// x_input.cpp: their macros (Status, None, Bool) would clash with ours.

#include <optional>
#include <string>

namespace tq::gui_fixture {

struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
};

class XHand {
 public:
  explicit XHand(const std::string& display);
  ~XHand();
  XHand(const XHand&) = delete;
  XHand& operator=(const XHand&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The application's window: the largest top-level window shown, where it stands on screen.
  std::optional<ScreenBox> main_window() const;
  // The left button pressed and released at a point of the screen.
  void click(int x, int y) const;
  // One key pressed and released; `name` is an X key name ("F10", "Down", "Return", "Escape").
  void key(const std::string& name) const;
  // A drag in three parts: the left button pressed at a point, the pointer moved with it held
  // (in small steps, as a hand moves), and the button released where the pointer is.
  void press(int x, int y) const;
  void move_to(int x, int y) const;
  void release() const;

 private:
  void* display_ = nullptr;
};

}  // namespace tq::gui_fixture
