/*
 * Keeps one replaceable opener in a function-local static that defaults to GIO's
 * default-application launch, which reports failure as the GError's message.
 */
#include "shell/opener.h"

#include <gio/gio.h>

#include "shell/gobject.h"

namespace kindrell::shell {
namespace {

Opener& current() {
  static Opener instance = open_with_default_app;
  return instance;
}

}  // namespace

const Opener& opener() {
  return current();
}

void set_opener(Opener replacement) {
  // An empty function is never stored, so opener() always returns a callable.
  current() = replacement ? std::move(replacement) : Opener(open_with_default_app);
}

std::optional<std::string> open_with_default_app(const std::string& address) {
  GErrorSlot error;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, error.out())) {
    return error.message();
  }
  return std::nullopt;
}

}  // namespace kindrell::shell
