#pragma once

// Whether the desktop shows a tray: the indicator protocol needs a StatusNotifierWatcher on the
// session bus with a host registered to it. Without one the tray exists but nobody sees it, and
// closing the window must end the application instead of leaving it running unseen.

#include <optional>

namespace tq::shell {

struct IndicatorHost {
  bool watcher = false;                 // the watcher's name has an owner on the session bus
  std::optional<bool> host_registered;  // its IsStatusNotifierHostRegistered, when readable
};

// Asks the session bus (briefly; a missing bus reads as no watcher).
IndicatorHost probe_indicator_host();

// True when closing the window must run the exit sequence: no tray, or a tray nobody shows.
bool close_ends_application(bool has_tray, const IndicatorHost& host);

}  // namespace tq::shell
