/*
 * Classifies addresses with GLib's URI parser. is_app_origin accepts only the app scheme and host
 * with no port or user info, or about:blank. on_navigation refuses everything else and passes http
 * and https addresses to the opener.
 */
#include "shell/navigation.h"

#include <glib.h>

#include <memory>
#include <string>

#include "shell/gobject.h"
#include "shell/opener.h"

namespace kindrell::shell {
namespace {

using UriPtr = GPtr<GUri, g_uri_unref>;

UriPtr parse(std::string_view address) {
  const std::string text(address);
  return UriPtr(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
}

std::string_view or_empty(const char* s) {
  return s ? std::string_view(s) : std::string_view();
}

}  // namespace

bool is_app_origin(std::string_view address) {
  const auto uri = parse(address);
  if (!uri) return false;
  const auto scheme = or_empty(g_uri_get_scheme(uri.get()));
  if (scheme == "about") {
    // about:blank parses to path "blank" with no host; another about page such as about:srcdoc is
    // refused.
    return or_empty(g_uri_get_path(uri.get())) == "blank" && !g_uri_get_host(uri.get());
  }
  return scheme == kAppScheme && or_empty(g_uri_get_host(uri.get())) == kAppHost &&
         g_uri_get_port(uri.get()) == -1 && !g_uri_get_userinfo(uri.get());
}

bool on_navigation(std::string_view address) {
  if (is_app_origin(address)) return true;
  const auto uri = parse(address);
  if (uri) {
    const auto scheme = or_empty(g_uri_get_scheme(uri.get()));
    if (scheme == "http" || scheme == "https") (void)opener()(std::string(address));
  }
  return false;
}

}  // namespace kindrell::shell
