// The host's built-in configuration: package information, the one window entry, the page
// policy, the access list and the updater's settings. Built once at start and never changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kindrell {

// The application identifier: the settings folder's name and the single-instance bus name.
inline constexpr std::string_view kIdentifier = "org.larkmoor.Kindrell";

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};

// A window the configuration describes (only "main" exists).
struct WindowEntry {
  std::string label;
  std::string page;  // stored-file path, without the leading "/"
  std::string title;
  int width = 0;
  int height = 0;
  bool centered = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool decorated = true;
  bool focused = true;
  bool create_at_start = true;
};

// Which page, window and command may call: the 18 own commands, the start-at-login facility's
// three operations and the event facility's four, from the stored pages in the window "main".
struct AccessList {
  std::string origin;        // the stored pages' origin
  std::string window_label;  // the one label allowed to call
  std::vector<std::string> commands;
  std::string permission_set;            // "kindrell-desktop__app-acl__"
  std::vector<std::string> permissions;  // "allow-…" and "deny-…" for each own command

  bool allows(std::string_view origin, std::string_view label, std::string_view command) const;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;
  bool require_signed_version = true;
  std::string install_mode;
};

struct Context {
  PackageInfo package;
  std::vector<WindowEntry> windows;
  std::string page_policy;
  AccessList access;
  UpdaterSettings updater;

  // The entry with this label, or null.
  const WindowEntry* window(std::string_view label) const;
};

// The program's own commands, in the order of the command table.
const std::vector<std::string>& own_command_names();

// Builds the configuration.
Context generate_context();

}  // namespace kindrell
