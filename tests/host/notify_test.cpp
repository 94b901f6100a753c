/*
 * Tests the notification helpers. clip cuts text to a count of characters and adds an ellipsis,
 * and the escaping helpers prepare body markup. toast_request builds a request according to what
 * the server supports, and ShownToasts remembers shown toasts by conversation. read_toast_signal
 * looks a signal's id up in ShownToasts and turns it into an action only when the sender is the
 * server.
 */
#include "notify.h"

#include <gtest/gtest.h>

namespace kindrell {
namespace {

TEST(Notify, ClipInCharacters) {
  const std::string b300(300, 'b');
  EXPECT_EQ(clip(b300, 300), b300);
  // The limit counts the characters kept before the ellipsis: 301 'b's clipped at 300 keep the
  // first 300, then "…".
  EXPECT_EQ(clip(b300 + "c", 300), b300 + "\u2026");
  std::string accents;
  for (int i = 0; i < 65; ++i) accents += "\u00e9";
  // Each é is two bytes, so 64 characters are the first 128 bytes; the cut falls between
  // characters.
  EXPECT_EQ(clip(accents, 64), accents.substr(0, 128) + "\u2026");
  EXPECT_EQ(clip("", 64), "");
}

TEST(Notify, EscapingAndControls) {
  EXPECT_EQ(xml_escape("<b> & \"q\" it's"), "&lt;b&gt; &amp; &quot;q&quot; it's");
  // Tab, carriage return, DEL and U+0085 are dropped while the newline is kept, and é passes
  // through unchanged.
  EXPECT_EQ(xml_escape("a\tb\nc\rd\x7f"
                       "e\u0085f\u00e9"),
            "ab\ncde"
            "f\u00e9");
  // Removes the tab but leaves the markup characters, which xml_escape would have escaped.
  EXPECT_EQ(strip_controls("<i>\t1</i>"), "<i>1</i>");
}

TEST(Notify, RequestFollowsTheServersCapabilities) {
  const auto plain = toast_request("Bob", "<a href=x>&</a>", {}, 0);
  EXPECT_EQ(plain.body, "<a href=x>&</a>");  // no markup read: shown as typed
  EXPECT_TRUE(plain.actions.empty());

  const auto markup =
      toast_request("Bob <3", "<a href=x>&</a>", {.actions = true, .body_markup = true}, 7);
  EXPECT_EQ(markup.summary, "Bob <3");  // the summary is never markup
  EXPECT_EQ(markup.body, "&lt;a href=x&gt;&amp;&lt;/a&gt;");
  EXPECT_EQ(markup.replaces_id, 7u);
  // Actions alternate id and label. Without inline-reply, the reply action is labelled with an
  // ellipsis and reads back as OpenReplyWindow.
  EXPECT_EQ(markup.actions, (std::vector<std::string>{"default", "Open", "reply", "Reply\u2026"}));

  const auto inline_reply =
      toast_request("Bob", "hi", ServerCapabilities::from({"actions", "inline-reply"}), 0);
  EXPECT_EQ(inline_reply.actions,
            (std::vector<std::string>{"default", "Open", "inline-reply", "Reply"}));
  EXPECT_NE(
      std::find(inline_reply.hints.begin(), inline_reply.hints.end(),
                std::pair<std::string, std::string>{"x-kde-reply-submit-button-text", "Send"}),
      inline_reply.hints.end());
  // The summary is clipped at 64 characters, like the body.
  EXPECT_EQ(toast_request(std::string(70, 't'), "x", {}, 0).summary,
            std::string(64, 't') + "\u2026");
}

TEST(Notify, ToastsKeptByConversationLastFifty) {
  ShownToasts toasts;
  toasts.add({1, "bob", "Bob"});
  toasts.add({2, "aim:ab12cd:carol", "carol"});
  EXPECT_EQ(toasts.replaces_id("bob"), 1u);
  EXPECT_EQ(toasts.replaces_id("Bob"), 0u);
  toasts.add({1, "bob", "Bob"});  // the server reused the id it replaced
  // Re-adding id 1 updates its entry instead of adding one, so the count stays at two.
  EXPECT_EQ(toasts.size(), 2u);
  // Fifty newer toasts push out both earlier ones, leaving exactly ids 10 to 59.
  for (std::uint32_t id = 10; id < 60; ++id) toasts.add({id, "x" + std::to_string(id), "t"});
  EXPECT_EQ(toasts.size(), 50u);
  EXPECT_EQ(toasts.find(2), nullptr);
  EXPECT_EQ(toasts.replaces_id("bob"), 0u);
  ASSERT_NE(toasts.find(59), nullptr);
}

TEST(Notify, SignalsOnlyFromTheServerAndForOurToasts) {
  ShownToasts toasts;
  const std::string long_key = "aim:ab12cd:" + std::string(80, 'z');
  toasts.add({4, long_key, "zed"});
  const auto read = [&](std::string_view sender, std::string_view signal, std::uint32_t id,
                        std::string_view arg) {
    // Passes ":1.7" as the server's name, so the sender argument decides whether a signal counts.
    return read_toast_signal(toasts, sender, ":1.7", signal, id, arg);
  };
  EXPECT_EQ(read(":1.7", "ActionInvoked", 4, "default").action, ToastAction::Open);
  EXPECT_EQ(read(":1.7", "ActionInvoked", 4, "reply").action, ToastAction::OpenReplyWindow);
  const auto replied = read(":1.7", "NotificationReplied", 4, "hello");
  EXPECT_EQ(replied.action, ToastAction::Replied);
  EXPECT_EQ(replied.text, "hello");
  EXPECT_EQ(replied.toast->conversation, long_key);  // whole, never clipped
  // A signal from another sender, for an id not shown, with an unknown action, or with both sender
  // and server name empty yields None.
  EXPECT_EQ(read(":1.9", "ActionInvoked", 4, "default").action, ToastAction::None);
  EXPECT_EQ(read(":1.7", "ActionInvoked", 5, "default").action, ToastAction::None);
  EXPECT_EQ(read(":1.7", "ActionInvoked", 4, "other").action, ToastAction::None);
  EXPECT_EQ(read_toast_signal(toasts, "", "", "ActionInvoked", 4, "default").action,
            ToastAction::None);
}

}  // namespace
}  // namespace kindrell
