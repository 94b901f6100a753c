/*
 * Turns an incoming IM into the arguments of a notification server's Notify call, and keeps track
 * of the toasts shown so a later message replaces its conversation's toast and the server's
 * signals can be mapped back to a conversation. Text is clipped by characters first and then
 * stripped or escaped. ShownToasts is a small deque ordered by age and searched linearly;
 * read_toast_signal consults it only after checking the sender.
 */
#include "notify.h"

#include <algorithm>

#include "tray.h"

namespace kindrell {

std::string clip(std::string_view text, std::size_t n) {
  std::string head = first_chars(text, n);
  // The ellipsis is added whenever bytes were cut, e.g. a 70-character title clipped to 64 becomes
  // 64 characters plus "…".
  if (head.size() < text.size()) head += "\u2026";
  return head;
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Tabs and carriage returns go too; the line feed is the only C0 control kept.
    if ((c < 0x20 && c != '\n') || c == 0x7F) continue;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // A lone 0xC2 at the end, or one followed by any other byte, is copied unchanged.
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : strip_controls(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

ServerCapabilities ServerCapabilities::from(const std::vector<std::string>& names) {
  ServerCapabilities caps;
  for (const auto& name : names) {
    if (name == "actions") caps.actions = true;
    if (name == "body-markup") caps.body_markup = true;
    if (name == "inline-reply") caps.inline_reply = true;
  }
  return caps;
}

ToastRequest toast_request(std::string_view title, std::string_view body,
                           const ServerCapabilities& caps, std::uint32_t replaces_id) {
  ToastRequest request;
  request.replaces_id = replaces_id;
  // Clipping first means the character limit also counts control characters that strip_controls
  // then removes.
  request.summary = strip_controls(clip(title, kTitleChars));
  const std::string clipped = clip(body, kBodyChars);
  request.body = caps.body_markup ? xml_escape(clipped) : strip_controls(clipped);
  // Without the actions capability the toast carries no action keys, so read_toast_signal never
  // reports Open or OpenReplyWindow for it.
  if (caps.actions) {
    request.actions = {std::string(kOpenAction), "Open"};
    // With inline reply the server collects the text and sends NotificationReplied; otherwise the
    // "reply" key asks the client to open its own window.
    if (caps.inline_reply) {
      request.actions.insert(request.actions.end(), {std::string(kInlineReplyAction), "Reply"});
      request.hints.emplace_back("x-kde-reply-placeholder-text", "Reply");
      request.hints.emplace_back("x-kde-reply-submit-button-text", "Send");
    } else {
      request.actions.insert(request.actions.end(), {std::string(kReplyAction), "Reply\u2026"});
    }
  }
  request.hints.emplace_back("category", "im.received");
  request.hints.emplace_back("desktop-entry", "org.larkmoor.Kindrell");
  return request;
}

std::uint32_t ShownToasts::replaces_id(std::string_view conversation) const {
  // Searching from the newest end answers the most recent toast of the conversation, e.g. ids 4
  // and 9 kept for one chat give 9.
  for (auto it = toasts_.rbegin(); it != toasts_.rend(); ++it) {
    if (it->conversation == conversation) return it->id;
  }
  return 0;
}

void ShownToasts::add(ShownToast toast) {
  // A server that honoured replaces_id answers with the same id; removing the older entry keeps
  // one record per id and moves it to the newest end.
  std::erase_if(toasts_, [&](const ShownToast& t) { return t.id == toast.id; });
  toasts_.push_back(std::move(toast));
  while (toasts_.size() > kToastsKept) toasts_.pop_front();
}

const ShownToast* ShownToasts::find(std::uint32_t id) const {
  for (const auto& t : toasts_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

ToastSignal read_toast_signal(const ShownToasts& toasts, std::string_view sender,
                              std::string_view server_owner, std::string_view signal,
                              std::uint32_t id, std::string_view argument) {
  // An empty owner means no server is known, so every signal is refused, even one with an empty
  // sender.
  if (server_owner.empty() || sender != server_owner) return {};
  const ShownToast* toast = toasts.find(id);
  if (!toast) return {};
  if (signal == "NotificationReplied") return {ToastAction::Replied, toast, std::string(argument)};
  // NotificationReplied is tested first because its argument is the user's text, not an action
  // key; an "inline-reply" action key falls through to None.
  if (signal != "ActionInvoked") return {};
  if (argument == kOpenAction) return {ToastAction::Open, toast, {}};
  if (argument == kReplyAction) return {ToastAction::OpenReplyWindow, toast, {}};
  return {};
}

}  // namespace kindrell
