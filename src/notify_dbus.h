// Toasts through org.freedesktop.Notifications on the session bus: Notify with the server's
// capabilities, replaces_id per conversation, and the server's signals turned into what the user
// did, accepted only from the server's own unique name and for our own toasts.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "notify.h"
#include "window_ops.h"

namespace kindrell {

struct ToastCallbacks {
  std::function<void(const ShownToast&)> open;          // the toast's body was clicked
  std::function<void(const ShownToast&)> reply_window;  // "Reply…": ask for the text ourselves
  std::function<void(const ShownToast&, const std::string&)> replied;  // an inline reply
};

class Notifications {
 public:
  Notifications(GDBusConnection* bus, ToastCallbacks callbacks);
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows a toast for the conversation, replacing the one still shown for it. Any thread: the
  // calls to the server may wait for it to start, so the command runs off the event loop.
  Status show(const std::string& title, const std::string& body, const std::string& conversation);

 private:
  void on_signal(const char* sender, const char* signal, GVariant* parameters);

  GDBusConnection* bus_;
  ToastCallbacks callbacks_;
  std::mutex mutex_;  // guards toasts_: shown from a worker, read by signals on the main loop
  ShownToasts toasts_;
  std::string owner_;  // the server's unique name, empty while none runs (main thread)
  guint watch_ = 0;
  guint subscription_ = 0;
};

}  // namespace kindrell
