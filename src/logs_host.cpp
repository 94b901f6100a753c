/*
 * Runs the three chat-log commands against the folder GLib reports. Each command resolves the logs
 * folder afresh and turns its error text into a failed reply before doing anything else. Appending
 * and reading pass the call's arguments straight to append_log and recent_log. Opening first makes
 * the folder and its missing parents private, converts its path to a file URI and hands that to
 * the desktop opener.
 */
#include "logs_host.h"

#include <glib.h>

#include "logs.h"
#include "shell/gobject.h"
#include "shell/opener.h"

namespace kindrell {
namespace {

// GLib gives no Documents folder when user-dirs.dirs lacks its entry; $HOME/Documents stands in.
PathOrError logs_folder() {
  return logs_folder_in(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS), g_get_home_dir());
}

}  // namespace

shell::Reply append_log_command(CommandCall& call) {
  const auto folder = logs_folder();
  if (const auto* error = std::get_if<std::string>(&folder)) return shell::Reply::failure(*error);
  // The id is the only argument read as optional; every other field is read as plain text.
  const LogEntry entry{call.args.text("me"),   call.args.text("kind"),
                       call.args.text("name"), call.args.text_or_null("id"),
                       call.args.text("day"),  call.args.text("header"),
                       call.args.text("line")};
  if (auto error = append_log(std::get<std::filesystem::path>(folder), entry)) {
    return shell::Reply::failure(*error);
  }
  return shell::Reply::success();
}

shell::Reply recent_log_command(CommandCall& call) {
  const auto folder = logs_folder();
  if (const auto* error = std::get_if<std::string>(&folder)) return shell::Reply::failure(*error);
  return shell::Reply::success(recent_log(std::get<std::filesystem::path>(folder),
                                          call.args.text("me"), call.args.text("name"),
                                          call.args.texts("days")));
}

shell::Reply open_logs_folder_command(CommandCall&) {
  const auto folder = logs_folder();
  if (const auto* error = std::get_if<std::string>(&folder)) return shell::Reply::failure(*error);
  const auto& path = std::get<std::filesystem::path>(folder);
  // The folder may not exist before the first log is written; creating it here gives the file
  // manager something to open and keeps it 0700, like the folders append_log makes.
  if (auto error = make_private_folders(path)) return shell::Reply::failure(*error);
  shell::GErrorSlot uri_error;
  // A path that cannot become a URI fails the command with GLib's message.
  const shell::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, uri_error.out()));
  if (!uri) return shell::Reply::failure(uri_error.message());
  if (auto error = shell::opener()(uri.get())) return shell::Reply::failure(*error);
  return shell::Reply::success();
}

}  // namespace kindrell
