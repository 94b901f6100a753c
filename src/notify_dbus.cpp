/*
 * Bridges the notification logic to the session bus. The constructor takes a reference on the
 * connection, watches who owns the Notifications name and subscribes to its signals; the
 * destructor undoes these. show asks the server for its capabilities on every call, builds the
 * request, sends Notify and records the returned id under the mutex. on_signal reads a signal's id
 * and argument, checks them against the record and the current owner, and then calls the matching
 * callback outside the lock.
 */
#include "notify_dbus.h"

#include "shell/gobject.h"

namespace kindrell {

namespace {

constexpr char kName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
// A server that does not answer must not hold the event loop for long.
constexpr int kCallTimeoutMs = 3000;

}  // namespace

Notifications::Notifications(GDBusConnection* bus, ToastCallbacks callbacks)
    : bus_(static_cast<GDBusConnection*>(g_object_ref(bus))), callbacks_(std::move(callbacks)) {
  // Both the watch and the subscription get this as user data, so the destructor removes both
  // before the object goes away.
  watch_ = g_bus_watch_name_on_connection(
      bus_, kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const char*, const char* owner, gpointer self) {
        // Each new owner's unique name replaces the previous one, so signals from an earlier
        // server process are refused.
        static_cast<Notifications*>(self)->owner_ = owner;
      },
      +[](GDBusConnection*, const char*, gpointer self) {
        static_cast<Notifications*>(self)->owner_.clear();
      },
      this, nullptr);
  // Any process of the user can send these signals: on_signal checks the sender.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kName, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const char* sender, const char*, const char*, const char* signal,
          GVariant* parameters, gpointer self) {
        static_cast<Notifications*>(self)->on_signal(sender, signal, parameters);
      },
      this, nullptr);
}

Notifications::~Notifications() {
  g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_bus_unwatch_name(watch_);
  g_object_unref(bus_);
}

Status Notifications::show(const std::string& title, const std::string& body,
                           const std::string& conversation) {
  shell::GErrorSlot error;
  // The capabilities are asked on each call, so a server replaced since the last toast is still
  // described correctly.
  GVariant* caps_reply = g_dbus_connection_call_sync(
      bus_, kName, kPath, kName, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out());
  if (!caps_reply) return failed(error.message());
  std::vector<std::string> names;
  {
    GVariantIter* iter = nullptr;
    const char* name = nullptr;
    // The "&s" strings borrow from the reply, so they are copied into names before the reply is
    // released.
    g_variant_get(caps_reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(caps_reply);
  }
  std::uint32_t replaces = 0;
  {
    // The lock covers only the lookup, so signals on the main loop are not held up while the D-Bus
    // calls wait up to the timeout.
    std::lock_guard lock(mutex_);
    replaces = toasts_.replaces_id(conversation);
  }
  const ToastRequest request =
      toast_request(title, body, ServerCapabilities::from(names), replaces);

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  for (const auto& a : request.actions) g_variant_builder_add(&actions, "s", a.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : request.hints) {
    g_variant_builder_add(&hints, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
  }
  // Urgency 1 is the specification's normal level; the -1 expiry below leaves the timeout to the
  // server.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Kindrell", request.replaces_id, "org.larkmoor.Kindrell",
                    request.summary.c_str(), request.body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, error.out());
  if (!reply) return failed(error.message());
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // The record is made only after the server answers, so a failed Notify leaves the earlier entry
  // and its id in place.
  std::lock_guard lock(mutex_);
  toasts_.add({id, conversation, title});
  return done();
}

void Notifications::on_signal(const char* sender, const char* signal, GVariant* parameters) {
  // ActionInvoked and NotificationReplied both carry (us); NotificationClosed, with (uu), stops
  // here.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  guint32 id = 0;
  const char* argument = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &argument);
  ToastAction action = ToastAction::None;
  ShownToast toast;  // a copy: another toast may push this one out meanwhile
  std::string text;
  {
    std::lock_guard lock(mutex_);
    const ToastSignal read =
        read_toast_signal(toasts_, sender ? sender : "", owner_, signal, id, argument);
    // A null toast covers every refusal; the callbacks run after the lock is dropped, so one may
    // call show again without blocking on the same mutex.
    if (!read.toast) return;
    action = read.action;
    toast = *read.toast;
    text = read.text;
  }
  switch (action) {
    case ToastAction::Open:
      if (callbacks_.open) callbacks_.open(toast);
      break;
    case ToastAction::OpenReplyWindow:
      if (callbacks_.reply_window) callbacks_.reply_window(toast);
      break;
    case ToastAction::Replied:
      if (callbacks_.replied) callbacks_.replied(toast, text);
      break;
    case ToastAction::None:
      break;
  }
}

}  // namespace kindrell
