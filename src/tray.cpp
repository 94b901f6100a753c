/*
 * Works out what the tray shows without touching a display: plan_tray turns a status, tooltip,
 * unread count and the invisible flag into a TrayView, and apply_tray then hands that view to a
 * TrayBackend step by step. The fixed menu, the tooltip's character cut and what each menu choice
 * does are defined here too, so a backend only draws.
 */
#include "tray.h"

#include <array>

namespace kindrell {

const std::vector<MenuEntry>& tray_menu() {
  // The starting enabled flags are the signed-off state: the status entries, custom and sign-off
  // start off until set_tray turns them on.
  static const std::vector<MenuEntry> menu = {
      {"available", "Available", MenuKind::Check, false},
      {"away", "Away\u2026", MenuKind::Check, false},
      {"appear-offline", "Appear offline", MenuKind::Check, false},
      {"custom", "Custom status\u2026", MenuKind::Item, false},
      {"", "", MenuKind::Separator, true},
      {"open", "Open buddy list", MenuKind::Item, true},
      {"sign-off", "Sign off", MenuKind::Item, false},
      {"", "", MenuKind::Separator, true},
      {"check-updates", "Check for updates\u2026", MenuKind::Item, true},
      {"quit", "Quit Kindrell", MenuKind::Item, true},
  };
  return menu;
}

namespace {

constexpr std::array<std::string_view, 5> kStatuses = {"online", "away", "busy", "idle", "offline"};
constexpr std::size_t kTooltipChars = 127;

// The length of the UTF-8 sequence that starts with `lead`; 1 for a byte that starts none.
std::size_t sequence_length(unsigned char lead) {
  // 0xC0, 0xC1 and 0xF5 and up start no valid sequence and count as single bytes.
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t count = 0; count < n && at < text.size(); ++count) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[at]));
    // A sequence cut short by the end, or holding a byte that isn't a continuation, counts only
    // its lead byte: "\xC3A" gives two characters.
    if (at + len > text.size()) len = 1;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    at += len;
  }
  return std::string(text.substr(0, at));
}

std::string tray_icon(std::string_view status) {
  for (const auto s : kStatuses) {
    if (s == status) return std::string(s);
  }
  return "offline";
}

std::optional<std::string> badge_text(std::uint32_t unread) {
  if (unread == 0) return std::nullopt;
  if (unread <= 9) return std::to_string(unread);
  return "9+";
}

std::string tooltip_text(std::string_view tooltip, std::uint32_t unread) {
  std::string text(tooltip);
  if (unread == 1) {
    text += " \u00b7 1 unread message";
  } else if (unread > 1) {
    // With unread 3, "Online" becomes "Online · 3 unread messages" before the cut to 127
    // characters.
    text += " \u00b7 " + std::to_string(unread) + " unread messages";
  }
  return first_chars(text, kTooltipChars);
}

std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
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
      default:
        out += c;
    }
  }
  return out;
}

Result<TrayView> plan_tray(std::string_view status, std::string_view tooltip, std::uint32_t unread,
                           bool invisible) {
  bool known = false;
  // Checked here because tray_icon would quietly give "offline" for an unknown status.
  for (const auto s : kStatuses) known = known || s == status;
  if (!known) return Result<TrayView>::failure("no tray icon for " + std::string(status));
  TrayView view;
  view.signed_in = status != "offline";
  view.icon = tray_icon(status);
  view.unread = unread;
  view.badge = badge_text(unread);
  view.tooltip = tooltip_text(tooltip, unread);
  const bool away = status == "away";
  // Busy and idle tick "available" too; appear-offline is ticked only while signed in.
  view.ticks = {{"available", view.signed_in && !away},
                {"away", away},
                {"appear-offline", invisible && view.signed_in}};
  for (const auto id : kTraySwitched) view.enabled.emplace_back(std::string(id), view.signed_in);
  return view;
}

Status apply_tray(TrayBackend& backend, const TrayView& view) {
  backend.set_badge(view.unread, view.badge);
  // The badge goes out even when there is no icon.
  if (!backend.has_icon()) return done();
  if (auto s = backend.set_icon(view.icon); !s.ok()) return s;
  if (auto s = backend.set_tooltip(view.tooltip); !s.ok()) return s;
  for (const auto& [id, on] : view.ticks) {
    if (auto s = backend.set_checked(id, on); !s.ok()) return s;
  }
  for (const auto& [id, on] : view.enabled) {
    if (auto s = backend.set_enabled(id, on); !s.ok()) return s;
  }
  return done();
}

MenuChoice menu_choice(std::string_view id) {
  if (id == "open") return {.show_main = true, .send = false};
  // These bring the window forward and still send the id; "open" only brings it forward.
  if (id == "away" || id == "custom" || id == "check-updates") return {.show_main = true};
  // Quit keeps send at true.
  if (id == "quit") return {.quit = true};
  // Any other id, sign-off, available and appear-offline included, is only sent.
  return {};
}

}  // namespace kindrell
