#include "system_host.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "json_file.h"
#include "oscar.h"
#include "shell/opener.h"
#include "system.h"
#include "system_x11.h"
#include "trace.h"
#include "updates_host.h"

namespace kindrell {

shell::Reply idle_seconds_command(CommandCall&) {
  const auto idle = desktop_idle_ms();
  if (!idle) return shell::Reply::success(nullptr);
  return shell::Reply::success(idle_seconds_from_ms(*idle));
}

namespace {

// What the entry starts: the AppImage when the program runs from one, else this program.
std::optional<std::string> program_path() {
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return std::string(image);
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return self.string();
}

}  // namespace

shell::Reply app_info_command(CommandCall& call) {
  auto text = read_text_file("/etc/os-release");
  if (!text) text = read_text_file("/usr/lib/os-release");
  const auto platform = text ? os_pretty_name(*text) : std::nullopt;
  auto info = app_info(call.app.context().package.version, platform);
  // Whether start at login is offered on at the first sign-on: only for an installed program.
  const auto self = program_path();
  info["installed"] = self && !runs_from_build_folder(*self);
  // Whether Settings offers update checks: a build without a release key makes none.
  info["updates"] = checks_for_updates(call.app);
  return shell::Reply::success(info);
}

shell::Reply open_external_command(CommandCall& call) {
  const auto checked = check_external_address(call.args.text("url"));
  if (!checked.ok) return shell::Reply::failure(checked.text);
  trace("opening " + checked.text);
  // GIO's default handler for the scheme: the program is started with the address as one
  // argument, never through a shell.
  if (const auto error = shell::opener()(checked.text)) return shell::Reply::failure(*error);
  return shell::Reply::success();
}

shell::Reply start_at_login(StartAtLogin operation) {
  const auto file = autostart_file(g_get_user_config_dir());
  switch (operation) {
    case StartAtLogin::IsEnabled: {
      const auto text = read_text_file(file);
      return shell::Reply::success(text && autostart_entry_enabled(*text));
    }
    case StartAtLogin::Enable: {
      const auto program = program_path();
      if (!program) return shell::Reply::failure("couldn't find the program's own path");
      const auto entry = autostart_entry(*program);
      if (!entry.ok) return shell::Reply::failure(entry.text);
      if (!write_file_atomically(file.parent_path(), file.filename().string(), entry.text)) {
        return shell::Reply::failure("couldn't write " + file.string());
      }
      return shell::Reply::success();
    }
    case StartAtLogin::Disable:
      if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
        return shell::Reply::failure(os_error_text(errno));
      }
      return shell::Reply::success();
  }
  return shell::Reply::success();
}

}  // namespace kindrell
