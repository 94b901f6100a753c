/*
 * Connects the shell's commands and window events to the window logic. Each entry point fetches
 * the shared Layout (and, for events, Places) from the app's states, wraps the shell's GtkWindow
 * in a GtkWindowOps that lives only for the call, and hands the outcome back as a shell reply or a
 * keep-open flag. Events are converted to physical pixels with the window's scale before the logic
 * sees them.
 */
#include "window_host.h"

#include "conversations.h"
#include "tray_host.h"
#include "window.h"
#include "window_gtk.h"

namespace kindrell {

namespace {

// Only the error text reaches the page; a success carries no value.
shell::Reply reply(const Status& status) {
  return status.ok() ? shell::Reply::success() : shell::Reply::failure(status.error());
}

// The event in the logic's terms: positions and sizes in physical pixels.
WindowEvent translate(const shell::WindowEvent& event, int scale) {
  using shell::WindowEventKind;
  switch (event.kind) {
    case WindowEventKind::CloseRequested:
      return window_event::CloseRequested{};
    case WindowEventKind::Moved:
      // Positions and sizes arrive in logical pixels; at scale 2 a move to 100,50 reaches the
      // logic as 200,100.
      return window_event::Moved{event.x * scale, event.y * scale};
    case WindowEventKind::Resized:
      return window_event::Resized{event.width * scale, event.height * scale};
    case WindowEventKind::Focused:
      return window_event::Focused{true};
    case WindowEventKind::Unfocused:
      return window_event::Focused{false};
    case WindowEventKind::ScaleFactorChanged:
      return window_event::ScaleFactorChanged{static_cast<double>(event.scale)};
    case WindowEventKind::ThemeChanged:
      return window_event::ThemeChanged{event.dark};
    case WindowEventKind::FilesDropped:
      return window_event::FilesDropped{event.paths};
    case WindowEventKind::Destroyed:
      break;
  }
  // Destroyed is returned after the switch, so it is also the result for any kind the switch does
  // not name.
  return window_event::Destroyed{};
}

}  // namespace

shell::Reply window_sign_on_command(CommandCall& call) {
  const double height = call.args.number("height");
  const auto layout = call.app.states().get<Layout>();
  shell::Window* main = call.app.window(call.label);
  // Missing state or a missing window give the same answer, which is what the bridge test sees
  // from an app with no windows.
  if (!layout || !main) return shell::Reply::failure("the window is closed");
  GtkWindowOps window(main->window);
  return reply(window_sign_on(*layout, window, height,
                              [&] { save_layout(shell::settings_folder(), layout->get()); }));
}

shell::Reply window_buddy_list_command(CommandCall& call) {
  const auto layout = call.app.states().get<Layout>();
  shell::Window* main = call.app.window(call.label);
  if (!layout || !main) return shell::Reply::failure("the window is closed");
  GtkWindowOps window(main->window);
  return reply(window_buddy_list(*layout, window));
}

bool handle_window_event(shell::App& app, shell::Window& window, const shell::WindowEvent& event) {
  const auto layout = app.states().get<Layout>();
  const auto places = app.states().get<Places>();
  // Without both states the event goes unhandled and a close request proceeds.
  if (!layout || !places) return false;
  const WindowEventContext context{
      *layout, *places, [places] { save_places(shell::settings_folder(), places->get()); },
      [&app](const std::string& label) { app.emit("conversation-window-closed", label); },
      [&app] { return tray_reachable(app); }};
  GtkWindowOps ops(window.window);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.window));
  switch (on_window_event(context, window.label, ops, translate(event, scale))) {
    case EventOutcome::kPreventClose:
      // true tells the shell to cancel this close request.
      return true;
    case EventOutcome::kEndProgram:
      // The main window closed in sign-on mode: the program ends, whatever else is open.
      g_application_quit(G_APPLICATION(app.gtk()));
      // false lets this close proceed while the quit request ends the application.
      return false;
    case EventOutcome::kNone:
      break;
  }
  return false;
}

}  // namespace kindrell
