/*
 * Builds the program's fixed configuration: package identity, one main window entry, the page
 * policy, an access list and updater settings. The access list admits calls only from the app
 * origin in the "main" window. It covers this program's own commands plus the bridge's listed
 * operations, with an allow and a deny permission derived from each own command name.
 * AccessList::allows and Context::window are plain lookups over what generate_context returns.
 */
#include "config.h"

#include <algorithm>

#include "page_policy.h"
#include "shell/bridge_names.h"
#include "shell/navigation.h"

#ifndef KINDRELL_UPDATE_PUBLIC_KEY
#define KINDRELL_UPDATE_PUBLIC_KEY ""
#endif

namespace kindrell {

// Built once and returned by reference; generate_context reads it twice, once for the allowed
// commands and once for the permission names, in this order.
const std::vector<std::string>& own_command_names() {
  // clang-format off
  static const std::vector<std::string> names = {
      "window_sign_on",  "window_buddy_list", "set_tray",
      "notify",          "idle_seconds",      "app_info",
      "open_external",   "now_playing",       "append_log",
      "recent_log",      "open_logs_folder",  "check_update",
      "download_update", "install_update",    "conversation_window",
      "oscar_connect",   "oscar_send",        "oscar_close",
      "secret_store",    "secret_lookup",     "secret_clear",
      "conversation_window_take"};
  // clang-format on
  return names;
}

bool AccessList::allows(std::string_view from_origin, std::string_view label,
                        std::string_view command) const {
  // All three must match exactly, so "notify" from the app origin in "main" passes, while the same
  // call from any other window label fails.
  return from_origin == origin && label == window_label &&
         std::find(commands.begin(), commands.end(), command) != commands.end();
}

// Gives the first entry with that label, or null; the pointer is into `windows` and is invalidated
// if that vector later reallocates.
const WindowEntry* Context::window(std::string_view label) const {
  const auto it = std::find_if(windows.begin(), windows.end(),
                               [&](const WindowEntry& w) { return w.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

Context generate_context() {
  Context c;
  c.package = {"Kindrell", KINDRELL_VERSION, std::string(kIdentifier),
               "Kindrell for Windows and Linux", "kindrell-desktop"};

  WindowEntry main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Kindrell";
  main.width = 360;
  main.height = 560;
  main.centered = true;
  main.resizable = false;
  main.maximizable = false;
  main.create_at_start = false;  // setup makes it
  c.windows.push_back(main);

  c.page_policy = kPagePolicy;

  auto& acl = c.access;
  acl.origin = std::string(shell::kAppOrigin);
  acl.window_label = "main";
  acl.commands = own_command_names();
  // The bridge's operations are appended after the own commands, so they are allowed but get no
  // allow or deny permission from the loop below.
  const auto& names = shell::bridge_names();
  for (const auto* op :
       {&names.starts_at_login, &names.enable_start_at_login, &names.disable_start_at_login,
        &names.emit, &names.emit_to, &names.listen, &names.unlisten}) {
    acl.commands.push_back(*op);
  }
  acl.permission_set = c.package.package_name + "__app-acl__";
  // Each name yields two permissions with underscores turned to dashes, so "secret_lookup" becomes
  // "allow-secret-lookup" and "deny-secret-lookup".
  for (const auto& command : own_command_names()) {
    std::string dashed = command;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    acl.permissions.push_back("allow-" + dashed);
    acl.permissions.push_back("deny-" + dashed);
  }

  // The release signing key (base64 of the minisign public-key file) comes from the build
  // (-DKINDRELL_UPDATE_PUBLIC_KEY=...); without one a check answers that this build has no key,
  // before anything is fetched.
  c.updater.endpoints = {"https://kindrell.chat/latest.json"};
  c.updater.public_key = KINDRELL_UPDATE_PUBLIC_KEY;
  c.updater.require_signed_version = true;
  c.updater.install_mode = "passive";
  return c;
}

}  // namespace kindrell
