#include "platform/gtk/indicator.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tq::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr int kTimeoutMs = 1000;

// The session bus's address from the environment or the runtime directory. GIO's own lookup
// would fall back to autolaunching a bus daemon, which must not happen for a question.
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    std::error_code ec;
    const std::filesystem::path socket = std::filesystem::path(dir) / "bus";
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

}  // namespace

IndicatorHost probe_indicator_host() {
  IndicatorHost host;
  GError* error = nullptr;
  // A private connection: the shared one would keep a dead bus's failure for the whole process.
  const std::string address = session_bus_address();
  if (address.empty()) return host;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(), GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return host;
  }
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
      nullptr, &error);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    host.watcher = has;
    g_variant_unref(owned);
  }
  g_clear_error(&error);
  if (host.watcher) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &error);
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        host.host_registered = g_variant_get_boolean(value) != FALSE;
      }
      if (value) g_variant_unref(value);
      g_variant_unref(reply);
    }
    g_clear_error(&error);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return host;
}

bool close_ends_application(bool has_tray, const IndicatorHost& host) {
  if (!has_tray || !host.watcher) return true;
  // A watcher that cannot say whether a host is registered is taken at its word of being there.
  return !host.host_registered.value_or(true);
}

}  // namespace tq::shell
