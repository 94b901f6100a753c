// The command bridge's transport: the page POSTs to kindrell://localhost/__ipc/<command> with the
// JSON body {"token": <this run's token>, "args": {...}}. A call goes on only when it comes from
// a web view whose page is on the app origin, by POST, with the token, and the access list
// allows the (origin, window label, command); anything else is refused with one text.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config.h"

namespace kindrell::shell {

inline constexpr std::string_view kIpcPrefix = "/__ipc/";

// The largest request body read: several times what the biggest command's arguments take (a
// socket write of 64 KiB as a list of numbers). Reading stops beyond it.
inline constexpr std::size_t kMaxIpcBody = 1u << 20;

struct IpcRequest {
  std::string command;                       // from the path, percent-decoded
  std::string method;                        // HTTP method
  std::optional<std::string> origin_header;  // the request's Origin, when sent
  std::string page_address;                  // the calling web view's current address
  std::string label;                         // the calling window's label ("" when none)
  std::string body;
};

// "Command {name} not allowed by ACL".
std::string not_allowed(std::string_view command);

// The origin of a page address as the access list names origins.
std::string origin_of(std::string_view address);

// "{name}'s request is too large" and "{name}'s request is nested too deeply".
std::string too_large(std::string_view command);
std::string too_deep(std::string_view command);

// The arguments object when the call may go on, or the refusal text. The body's size and
// nesting are checked first and its token next; only then are the arguments read.
std::variant<nlohmann::json, std::string> admit(const IpcRequest& request, const AccessList& access,
                                                std::string_view token);

// JSON text for the page. Text that is not UTF-8 (from a file, the system, a peer) has its bad
// bytes replaced by U+FFFD instead of failing the answer.
std::string json_text(const nlohmann::json& value);

// The script injected at document start into the app's pages, holding `token`.
std::string bridge_script(std::string_view token);

// A fresh random token (hex, 256 bits).
std::string make_token();

}  // namespace kindrell::shell
