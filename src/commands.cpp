/*
 * Answers bridge calls by looking the name up in a static table, checking the arguments against
 * that entry's specs, and then running the entry's body. invoke_handler drives the whole path:
 * find_command picks the entry and shell::check_args validates the arguments. An in-place body
 * then runs before the dispatcher returns, while a task body is posted through the app with its
 * own copy of the arguments. Both kinds go through run_body, so a body that throws a
 * std::exception still sends a failure reply instead of leaving the call unanswered.
 */
#include "commands.h"

#include <exception>
#include <memory>

#include "conversations_host.h"
#include "logs_host.h"
#include "notify_host.h"
#include "now_playing_host.h"
#include "oscar_host.h"
#include "secrets_host.h"
#include "system_host.h"
#include "tray_host.h"
#include "updates_host.h"
#include "window_host.h"

namespace kindrell {

using shell::ArgType;
using shell::Reply;

// The table is a function-local static, built once on the first call and kept for the rest of the
// program. find_command hands out pointers into it, and posted tasks hold those pointers, so
// entries must never be rebuilt or moved.
const std::vector<Command>& command_table() {
  // One entry per command: name, where it runs, its arguments in reading order, and on a line of
  // its own the body, so areas that fill in neighbouring entries never touch the same lines.
  // clang-format off
  static const std::vector<Command> table = {
      {"window_sign_on", Runs::InPlace, {{"height", ArgType::Number}},
       window_sign_on_command},
      {"window_buddy_list", Runs::InPlace, {},
       window_buddy_list_command},
      {"set_tray", Runs::InPlace, {{"status", ArgType::Text}, {"tooltip", ArgType::Text},
                                   {"unread", ArgType::U32}, {"invisible", ArgType::Bool}},
       set_tray_command},
      {"notify", Runs::Task, {{"title", ArgType::Text}, {"body", ArgType::Text},
                                 {"conversation", ArgType::Text}},
       notify_command},
      {"idle_seconds", Runs::Task, {},
       idle_seconds_command},
      {"app_info", Runs::InPlace, {},
       app_info_command},
      {"open_external", Runs::InPlace, {{"url", ArgType::Text}},
       open_external_command},
      {"now_playing", Runs::Task, {},
       now_playing_command},
      {"append_log", Runs::InPlace, {{"me", ArgType::Text}, {"kind", ArgType::Text},
                                     {"name", ArgType::Text}, {"id", ArgType::TextOrNull},
                                     {"day", ArgType::Text}, {"header", ArgType::Text},
                                     {"line", ArgType::Text}},
       append_log_command},
      {"recent_log", Runs::InPlace, {{"me", ArgType::Text}, {"name", ArgType::Text},
                                     {"days", ArgType::TextList}},
       recent_log_command},
      {"open_logs_folder", Runs::InPlace, {},
       open_logs_folder_command},
      {"check_update", Runs::Task, {},
       check_update_command},
      {"download_update", Runs::Task, {},
       download_update_command},
      {"install_update", Runs::InPlace, {},
       install_update_command},
      {"conversation_window", Runs::InPlace, {{"label", ArgType::Text}, {"action", ArgType::Text},
                                              {"height", ArgType::Any}},
       conversation_window_command},
      {"oscar_connect", Runs::InPlace, {{"host", ArgType::Text}, {"port", ArgType::U16}},
       oscar_connect_command},
      {"oscar_send", Runs::InPlace, {{"id", ArgType::U32}, {"data", ArgType::Base64}},
       oscar_send_command},
      {"oscar_close", Runs::InPlace, {{"id", ArgType::U32}},
       oscar_close_command},
      {"secret_store", Runs::Task, {{"account", ArgType::Text}, {"label", ArgType::Text},
                                    {"password", ArgType::Text}},
       secret_store_command},
      {"secret_lookup", Runs::Task, {{"account", ArgType::Text}},
       secret_lookup_command},
      {"secret_clear", Runs::Task, {{"account", ArgType::Text}},
       secret_clear_command},
      {"conversation_window_take", Runs::InPlace, {{"spare", ArgType::Text}, {"label", ArgType::Text}, {"focus", ArgType::Bool}},
       conversation_window_take_command},
  };
  // clang-format on
  return table;
}

// Linear scan in table order where the first matching name wins, so a duplicate entry further down
// is never reached.
const Command* find_command(std::string_view name) {
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  // An unknown name gives null, which invoke_handler reports as false.
  return nullptr;
}

// The reply names the call's command, so a call to "now_playing" answers "now_playing isn't
// available yet".
Reply not_available(CommandCall& call) {
  return Reply::failure(std::string(call.command) + " isn't available yet");
}

namespace {

// Only exceptions derived from std::exception become failure replies here; anything else thrown by
// a body propagates out.
Reply run_body(const Command& command, CommandCall& call) {
  try {
    return command.body(call);
  } catch (const std::exception& e) {
    return Reply::failure(e.what());
  }
}

}  // namespace

// Returns true for every known name, including calls whose arguments fail the check, because the
// failure reply has already been sent by then.
bool invoke_handler(shell::App& app, shell::Invocation& call) {
  const Command* command = find_command(call.command);
  if (!command) return false;
  // An argument error answers the call once and stops before any body runs.
  if (auto error = shell::check_args(command->name, command->args, call.args)) {
    call.respond(Reply::failure(*error));
    return true;
  }
  if (command->runs == Runs::InPlace) {
    // In-place bodies get the invocation's view and label, and their reply is sent before this
    // returns.
    CommandCall body_call{command->name, app, shell::Args(call.args), call.label, call.view};
    call.respond(run_body(*command, body_call));
    return true;
  }
  // The task owns its copy of the arguments; its answer finishes the request on the main thread.
  auto args = std::make_shared<nlohmann::json>(std::move(call.args));
  // The command pointer stays valid because it points into the static table. The app is captured
  // by reference, so it must outlive any posted task. The label and the respond callback are
  // copied, and the view is null off the main thread.
  app.post_task([command, &app, args, label = call.label, respond = call.respond] {
    CommandCall body_call{command->name, app, shell::Args(*args), label, nullptr};
    respond(run_body(*command, body_call));
  });
  return true;
}

}  // namespace kindrell
