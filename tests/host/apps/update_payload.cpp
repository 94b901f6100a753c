// The "new version" the update tests install: it writes the arguments it was started with, and
// whether it could own the program's single-instance name on the session bus, to the file named
// by KINDRELL_TEST_MARKER, then ends.
#include <gio/gio.h>

#include <cstdlib>
#include <fstream>

int main(int argc, char** argv) {
  const char* marker = std::getenv("KINDRELL_TEST_MARKER");
  if (!marker) return 2;
  std::string text = "new version\n";
  for (int i = 1; i < argc; ++i) text += std::string("arg ") + argv[i] + "\n";
  guint32 answer = 0;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    // 4: do not queue; an answer of 1 means this process is now the primary owner.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.larkmoor.Kindrell", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    g_object_unref(bus);
  }
  text += answer == 1 ? "name owned\n" : "name taken\n";
  std::ofstream(std::string(marker) + ".tmp") << text;
  std::rename((std::string(marker) + ".tmp").c_str(), marker);
  return 0;
}
