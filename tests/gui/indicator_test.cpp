// When closing the window ends the application: only a tray that an indicator host shows may
// keep it running.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/gtk/indicator.h"

namespace tq {
namespace {

// Closing keeps the application alive only with a tray, a watcher and no plain "no" about a host.
// An unanswered host question counts as shown, so {true, nullopt} does not end it but {true,
// false} does.
TEST(Indicator, ClosingTheWindowEndsTheAppUnlessAShownTrayRemains) {
  struct Case {
    const char* name;
    bool has_tray;
    shell::IndicatorHost host;
    bool ends;
  };
  const Case cases[] = {
      {"no tray", false, {true, true}, true},
      {"tray, no watcher", true, {false, std::nullopt}, true},
      {"tray, watcher without a host", true, {true, false}, true},
      {"tray, watcher with a host", true, {true, true}, false},
      {"tray, watcher that does not say", true, {true, std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell::close_ends_application(c.has_tray, c.host), c.ends);
  }
}

// Tries both ways to a session bus: a dead address first, then no address and a runtime directory
// that does not exist.
TEST(Indicator, NoSessionBusMeansNoWatcher) {
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the first setenv, which may invalidate what getenv returned; afterwards the
  // pointers only tell whether each variable was set.
  std::string saved_bus = old_bus ? old_bus : "", saved_runtime = old_runtime ? old_runtime : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-bus", 1);
  EXPECT_FALSE(shell::probe_indicator_host().watcher);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  EXPECT_FALSE(shell::probe_indicator_host().watcher);
  if (old_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tq
