// Toasts on the program's real desktop: the `notify` command, the reply window that stands in
// where the notification server has no inline reply, and the events a toast raises.
#pragma once

#include <memory>

#include "commands.h"

namespace kindrell {

class Notifications;

// The managed state: the notification service (null without a session bus).
struct Toasts {
  std::shared_ptr<Notifications> service;
};

// Registers Toasts and watches the main window's focus for the urgency hint (setup, after the
// main window is built).
void build_notifications(shell::App& app);

// Command body of `notify` (a task: the notification server may take a moment to answer).
shell::Reply notify_command(CommandCall& call);

// The small window that asks for a reply to `title`'s toast; Send (or Enter) raises
// "notification-reply" for the conversation without showing the main window, Escape closes.
void open_reply_window(shell::App& app, const std::string& title, const std::string& conversation);

}  // namespace kindrell
