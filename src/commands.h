// The command dispatcher: the table of the host's 18 commands with their arguments, where each
// body runs, and the body itself. An area adds a command's body by pointing its table entry at
// a function of its own file; until then the entry answers "{command} isn't available yet".
#pragma once

#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/args.h"

namespace kindrell {

// In place: on the main thread, answered before the dispatcher returns. Task: on a worker
// thread, answered when the body ends.
enum class Runs { InPlace, Task };

// What a body gets. For tasks, `view` is null and only thread-safe parts of `app` may be used:
// states(), emit(), post_to_main().
struct CommandCall {
  std::string_view command;
  shell::App& app;
  shell::Args args;
  std::string label;
  WebKitWebView* view = nullptr;
};

using CommandBody = shell::Reply (*)(CommandCall& call);

struct Command {
  std::string_view name;
  Runs runs;
  std::vector<shell::ArgSpec> args;  // read in this order
  CommandBody body;
};

// The 18 commands.
const std::vector<Command>& command_table();
const Command* find_command(std::string_view name);

// The body of a command whose area is not built yet.
shell::Reply not_available(CommandCall& call);

// The bridge's dispatcher: false when `call.command` is no command (the bridge then answers
// "Command {name} not found").
bool invoke_handler(shell::App& app, shell::Invocation& call);

}  // namespace kindrell
