// Desktop notifications ("toasts") for IMs: clipping and escaping of what they show, the request
// sent to the notification server for the server's capabilities, the record of the toasts shown
// (the last 50, by conversation, so a newer toast replaces the older one), and which of the
// server's signals are ours. The D-Bus side is in notify_dbus.cpp.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kindrell {

inline constexpr std::size_t kTitleChars = 64;
inline constexpr std::size_t kBodyChars = 300;
inline constexpr std::size_t kConversationChars = 64;
inline constexpr std::size_t kToastsKept = 50;

// The first `n` characters of the text, with "…" added when anything was cut.
std::string clip(std::string_view text, std::size_t n);

// Removes control characters (U+0000-U+001F but the line feed, U+007F-U+009F).
std::string strip_controls(std::string_view text);

// strip_controls, then "&", "<", ">" and the double quote as entities; apostrophes stay.
std::string xml_escape(std::string_view text);

// What the notification server offers (GetCapabilities).
struct ServerCapabilities {
  bool actions = false;
  bool body_markup = false;
  bool inline_reply = false;
  static ServerCapabilities from(const std::vector<std::string>& names);
};

inline constexpr std::string_view kOpenAction = "default";
inline constexpr std::string_view kInlineReplyAction = "inline-reply";
inline constexpr std::string_view kReplyAction = "reply";

// The arguments of one Notify call.
struct ToastRequest {
  std::uint32_t replaces_id = 0;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;                        // key, label, key, label…
  std::vector<std::pair<std::string, std::string>> hints;  // text hints
};

// The Notify call for a toast. The body is escaped only for a server that reads markup (others
// would show the entities); the summary is never markup.
ToastRequest toast_request(std::string_view title, std::string_view body,
                           const ServerCapabilities& caps, std::uint32_t replaces_id);

// One toast shown: the server's id, and the conversation whole, as the client sent it, so an
// answer is routed by it and never by a clipped text.
struct ShownToast {
  std::uint32_t id = 0;
  std::string conversation;
  std::string title;
};

// The toasts shown, oldest first, at most kToastsKept.
class ShownToasts {
 public:
  // The id of the conversation's toast still kept, or 0.
  std::uint32_t replaces_id(std::string_view conversation) const;
  // Records a toast just shown; a toast that replaced another takes its place at the end.
  void add(ShownToast toast);
  const ShownToast* find(std::uint32_t id) const;
  std::size_t size() const { return toasts_.size(); }

 private:
  std::deque<ShownToast> toasts_;
};

// What one of the server's signals asks of us.
enum class ToastAction { None, Open, OpenReplyWindow, Replied };
struct ToastSignal {
  ToastAction action = ToastAction::None;
  const ShownToast* toast = nullptr;
  std::string text;  // the typed reply, for Replied
};

// Reads a signal of org.freedesktop.Notifications. Accepted only from the server's current
// unique bus name and only for a toast of ours; anything else is None.
ToastSignal read_toast_signal(const ShownToasts& toasts, std::string_view sender,
                              std::string_view server_owner, std::string_view signal,
                              std::uint32_t id, std::string_view argument);

}  // namespace kindrell
