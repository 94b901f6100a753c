#include "shell/bridge.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "bridge_generated.h"
#include "json_file.h"
#include "shell/bridge_names.h"
#include "shell/gobject.h"
#include "shell/navigation.h"

namespace kindrell::shell {
namespace {

// Compares without stopping at the first difference, so timing tells nothing about the token.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string not_allowed(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string too_large(std::string_view command) {
  return std::string(command) + "'s request is too large";
}

std::string too_deep(std::string_view command) {
  return std::string(command) + "'s request is nested too deeply";
}

std::string origin_of(std::string_view address) {
  const std::string text(address);
  const GPtr<GUri, g_uri_unref> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return "null";
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  if (!scheme || !host || !*host) return "null";
  std::string origin = std::string(scheme) + "://" + host;
  if (g_uri_get_port(uri.get()) != -1) origin += ":" + std::to_string(g_uri_get_port(uri.get()));
  return origin;
}

std::variant<nlohmann::json, std::string> admit(const IpcRequest& request, const AccessList& access,
                                                std::string_view token) {
  const auto refuse = not_allowed(request.command);
  if (request.method != "POST") return refuse;
  if (request.origin_header && *request.origin_header != access.origin) return refuse;
  if (!access.allows(origin_of(request.page_address), request.label, request.command)) {
    return refuse;
  }
  if (request.body.size() > kMaxIpcBody) return too_large(request.command);
  // Values are copied recursively after this: deep nesting is refused before it becomes one.
  if (!json_depth_within(request.body)) return too_deep(request.command);
  // First the token alone: the arguments are passed over unread until the caller is known.
  using nlohmann::json;
  const json envelope = json::parse(
      request.body,
      [](int depth, json::parse_event_t event, json& parsed) {
        // Returning false for the top-level "args" key discards that member, so the first pass
        // builds only the envelope and its token.
        return !(depth == 1 && event == json::parse_event_t::key && parsed == "args");
      },
      false);
  // Parsing without exceptions yields a discarded value for malformed text, which is not an object
  // and so is refused.
  if (!envelope.is_object()) return refuse;
  const auto t = envelope.find("token");
  if (t == envelope.end() || !t->is_string() ||
      !same_secret(t->get_ref<const std::string&>(), token)) {
    return refuse;
  }
  json body = json::parse(request.body, nullptr, false);
  const auto args = body.find("args");
  // The same text already parsed once, so this pass succeeds; a missing or null args reads as an
  // empty object.
  if (args == body.end() || args->is_null()) return json::object();
  return std::move(*args);
}

std::string json_text(const nlohmann::json& value) {
  // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in strings becomes U+FFFD instead
  // of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string bridge_script(std::string_view token) {
  return std::string("(") + kBridgeScript + ")(" + bridge_names_json() + ", " +
         nlohmann::json(std::string(token)).dump() + ");";
}

std::string make_token() {
  unsigned char bytes[32];
  size_t got = 0;
  // Short reads from getrandom are resumed until all 32 bytes are filled, giving a 64-character
  // lowercase hex token.
  while (got < sizeof bytes) {
    const auto n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: the bridge cannot be made safe
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace kindrell::shell
