/*
 * Reads media players from the session bus and notes which one was used last. mpris_players lists
 * the bus names under the MPRIS prefix in sorted order and asks each for its Player properties and
 * its owner's unique name. Only for a player that is playing does it also read the track metadata
 * and the root Identity and DesktopEntry. playerctld_players reads playerctld's PlayerNames
 * without starting it. PlayerActivity subscribes to PlaybackStatus changes and to MPRIS names
 * changing owner, stamping each unique name with a rising counter in a Log it shares with the
 * signal handlers; latest_first returns those names, newest stamp first.
 */
#include "now_playing_dbus.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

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
  // NO_AUTO_START keeps the bus from launching a service just to answer. Any error, timeout or
  // reply of another type than `reply_type` leaves a null result, because no GError is asked for.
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
  // The reply is a one-item tuple; this unwraps it to the a{sv} dictionary itself.
  return VariantPtr(g_variant_get_child_value(reply.get(), 0));
}

// Gives an empty string when the dictionary is null, the key is absent, or the value is not a
// string, so those three cases look the same as a player giving "".
std::string text_of(GVariant* dict, const char* key) {
  if (!dict) return {};
  VariantPtr value(g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING));
  return value ? g_variant_get_string(value.get(), nullptr) : std::string();
}

}  // namespace

std::vector<PlayerInfo> mpris_players(GDBusConnection* given, std::chrono::milliseconds limit) {
  // `own` holds a connection only when this function opened it; a `given` connection is borrowed
  // and not released here.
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
  // Sorting makes the result come in name order, whatever order ListNames used.
  std::sort(found.begin(), found.end());

  for (const auto& bus_name : found) {
    VariantPtr player = properties(bus, bus_name, "org.mpris.MediaPlayer2.Player", limit);
    if (!player) continue;  // no answer in time, or no player there
    PlayerInfo info;
    info.bus_name = bus_name;
    // When GetNameOwner fails, `owner` stays empty, and the player can then only be matched by its
    // bus name.
    if (VariantPtr owner =
            call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", g_variant_new("(s)", bus_name.c_str()), "(s)", limit)) {
      const char* unique = nullptr;
      g_variant_get(owner.get(), "(&s)", &unique);
      info.owner = unique;
    }
    info.status = text_of(player.get(), "PlaybackStatus");
    // Metadata and names are fetched only for a playing player, which saves calls to every paused
    // or stopped one.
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
          // The strings belong to the variant, so only the array is freed.
          const gchar** list = g_variant_get_strv(artists.get(), &count);
          for (gsize i = 0; i < count; ++i) info.artists.emplace_back(list[i]);
          g_free(list);
        }
      }
      // If this call fails, `root` is null and both fields come back empty.
      VariantPtr root = properties(bus, bus_name, "org.mpris.MediaPlayer2", limit);
      info.identity = text_of(root.get(), "Identity");
      info.desktop_entry = text_of(root.get(), "DesktopEntry");
    }
    players.push_back(std::move(info));
  }
  return players;
}

std::optional<std::vector<std::string>> playerctld_players(GDBusConnection* given,
                                                           std::chrono::milliseconds limit) {
  GObjectPtr<GDBusConnection> own;
  GDBusConnection* bus = given;
  if (!bus) {
    own = shell::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    bus = own.get();
  }
  if (!bus) return std::nullopt;
  const std::string name(kPlayerctld);
  // The call never starts it: a daemon started just to be asked would know no history.
  VariantPtr reply =
      call(bus, name.c_str(), "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", "com.github.altdesktop.playerctld", "PlayerNames"), "(v)", limit);
  // No reply also covers playerctld not running, since it is never auto-started.
  if (!reply) return std::nullopt;
  VariantPtr value(g_variant_get_child_value(reply.get(), 0));
  // Get replies with (v); child 0 is the boxed variant, and this unboxes it. The type is checked
  // before g_variant_get_strv, which needs an array of strings.
  VariantPtr names(g_variant_get_variant(value.get()));
  if (!g_variant_is_of_type(names.get(), G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
  std::vector<std::string> out;
  gsize count = 0;
  const gchar** list = g_variant_get_strv(names.get(), &count);
  for (gsize i = 0; i < count; ++i) out.emplace_back(list[i]);
  g_free(list);
  return out;
}

namespace {

// The subscriptions' data: the log, shared, so a signal already on its way finds it alive.
template <class Log>
gpointer share(const std::shared_ptr<Log>& log) {
  // Each subscription gets its own heap copy of the shared_ptr, and GLib drops it through unshare
  // when that subscription goes. The Log therefore outlives the PlayerActivity while a handler may
  // still run.
  return std::make_unique<std::shared_ptr<Log>>(log).release();
}
template <class Log>
void unshare(gpointer data) {
  const std::unique_ptr<std::shared_ptr<Log>> owned(static_cast<std::shared_ptr<Log>*>(data));
}

}  // namespace

PlayerActivity::PlayerActivity(GDBusConnection* given) {
  bus_ = given ? shell::retain(given)
               : shell::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // Without a bus, both subscription ids stay 0, and the destructor returns before unsubscribing.
  if (!bus_) return;
  // Only the players' status changes, and the players coming and going, reach the program.
  status_ = g_dbus_connection_signal_subscribe(
      bus_.get(), nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", G_DBUS_SIGNAL_FLAGS_NONE,
      on_status, share(log_), unshare<Log>);
  // ARG0_NAMESPACE matches names equal to "org.mpris.MediaPlayer2" or starting with it plus a dot,
  // such as "org.mpris.MediaPlayer2.vlc".
  owners_ = g_dbus_connection_signal_subscribe(
      bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", "org.mpris.MediaPlayer2", G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      on_owner, share(log_), unshare<Log>);
}

PlayerActivity::~PlayerActivity() {
  if (!bus_) return;
  g_dbus_connection_signal_unsubscribe(bus_.get(), status_);
  g_dbus_connection_signal_unsubscribe(bus_.get(), owners_);
}

void PlayerActivity::on_status(GDBusConnection*, const char* sender, const char*, const char*,
                               const char*, GVariant* parameters, gpointer data) {
  if (!sender || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  VariantPtr changed(g_variant_get_child_value(parameters, 1));
  VariantPtr status(g_variant_lookup_value(changed.get(), "PlaybackStatus", nullptr));
  VariantPtr dropped(g_variant_get_child_value(parameters, 2));
  // A status counts when PlaybackStatus is among the changed values or among the invalidated
  // names.
  bool named = static_cast<bool>(status);
  gsize count = 0;
  const gchar** list = g_variant_get_strv(dropped.get(), &count);
  for (gsize i = 0; i < count && !named; ++i) named = g_strcmp0(list[i], "PlaybackStatus") == 0;
  g_free(list);
  if (!named) return;  // a new position or volume is no change of who is in use
  Log& log = **static_cast<std::shared_ptr<Log>*>(data);
  const std::lock_guard lock(log.mutex);
  // Stamps rise with every change: vlc stamped 3, then spotify 4, puts spotify first in
  // latest_first.
  log.changed[sender] = log.next++;
}

void PlayerActivity::on_owner(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, &new_owner);
  Log& log = **static_cast<std::shared_ptr<Log>*>(data);
  const std::lock_guard lock(log.mutex);
  // An empty old owner means the name was just taken, and an empty new owner means it was
  // released. A leaving owner loses its stamp.
  if (*old_owner) log.changed.erase(old_owner);
  // A player that comes onto the bus was just started: it is the one in use for now.
  if (*new_owner) log.changed[new_owner] = log.next++;
}

std::vector<std::string> PlayerActivity::latest_first() const {
  std::vector<std::pair<std::uint64_t, std::string>> order;
  {
    // The pairs are copied under the lock and sorted after it is released, so the handlers wait
    // only for the copy.
    const std::lock_guard lock(log_->mutex);
    for (const auto& [owner, when] : log_->changed) order.emplace_back(when, owner);
  }
  // Each assignment takes a new `next`, so stamps are distinct and descending order by stamp alone
  // decides the order.
  std::sort(order.begin(), order.end(), std::greater<>());
  std::vector<std::string> out;
  for (auto& [when, owner] : order) out.push_back(std::move(owner));
  return out;
}

}  // namespace kindrell
