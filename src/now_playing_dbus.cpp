#include "now_playing_dbus.h"

#include <algorithm>
#include <string>

#include "shell/gobject.h"

namespace kindrell {
namespace {

using shell::GObjectPtr;
using shell::GPtr;
using VariantPtr = GPtr<GVariant, g_variant_unref>;

constexpr const char* kPrefix = "org.mpris.MediaPlayer2.";

// One call with a time limit; null when it failed or took too long.
VariantPtr call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
                const char* method, GVariant* parameters, const char* reply_type,
                std::chrono::milliseconds limit) {
  return VariantPtr(g_dbus_connection_call_sync(
      bus, name, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()), nullptr, nullptr));
}

// All properties of one interface of the player, as a{sv}.
VariantPtr properties(GDBusConnection* bus, const std::string& name, const char* interface,
                      std::chrono::milliseconds limit) {
  VariantPtr reply =
      call(bus, name.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
           "GetAll", g_variant_new("(s)", interface), "(a{sv})", limit);
  if (!reply) return nullptr;
  return VariantPtr(g_variant_get_child_value(reply.get(), 0));
}

std::string text_of(GVariant* dict, const char* key) {
  if (!dict) return {};
  VariantPtr value(g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING));
  return value ? g_variant_get_string(value.get(), nullptr) : std::string();
}

}  // namespace

std::vector<PlayerInfo> mpris_players(GDBusConnection* given, std::chrono::milliseconds limit) {
  GObjectPtr<GDBusConnection> own;
  GDBusConnection* bus = given;
  if (!bus) {
    own = shell::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bus = own.get();
  }
  std::vector<PlayerInfo> players;
  if (!bus) return players;
  VariantPtr names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "ListNames", nullptr, "(as)", limit);
  if (!names) return players;
  std::vector<std::string> found;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  g_variant_get(names.get(), "(as)", &iter);
  while (g_variant_iter_loop(iter, "&s", &name)) {
    if (g_str_has_prefix(name, kPrefix)) found.emplace_back(name);
  }
  g_variant_iter_free(iter);
  std::sort(found.begin(), found.end());

  for (const auto& bus_name : found) {
    VariantPtr player = properties(bus, bus_name, "org.mpris.MediaPlayer2.Player", limit);
    if (!player) continue;  // no answer in time, or no player there
    PlayerInfo info;
    info.bus_name = bus_name;
    info.status = text_of(player.get(), "PlaybackStatus");
    if (info.status == "Playing") {
      if (VariantPtr metadata{
              g_variant_lookup_value(player.get(), "Metadata", G_VARIANT_TYPE_VARDICT)}) {
        if (VariantPtr title{
                g_variant_lookup_value(metadata.get(), "xesam:title", G_VARIANT_TYPE_STRING)}) {
          info.title = g_variant_get_string(title.get(), nullptr);
        }
        if (VariantPtr artists{g_variant_lookup_value(metadata.get(), "xesam:artist",
                                                      G_VARIANT_TYPE_STRING_ARRAY)}) {
          gsize count = 0;
          const gchar** list = g_variant_get_strv(artists.get(), &count);
          for (gsize i = 0; i < count; ++i) info.artists.emplace_back(list[i]);
          g_free(list);
        }
      }
      VariantPtr root = properties(bus, bus_name, "org.mpris.MediaPlayer2", limit);
      info.identity = text_of(root.get(), "Identity");
      info.desktop_entry = text_of(root.get(), "DesktopEntry");
    }
    players.push_back(std::move(info));
  }
  return players;
}

}  // namespace kindrell
