// One table for what a page's call gets back: the bridge's access check (window, origin, method,
// token, access list) and then the dispatcher's reading of the arguments.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands.h"
#include "config.h"
#include "shell/app.h"
#include "updates_host.h"

namespace kindrell {
namespace {

using nlohmann::json;
using shell::IpcRequest;

// The token the test app expects; main_call puts it in each body unless a case passes another.
constexpr const char* kToken = "5ec2e7";
// A page on the app's own scheme and host with no port, which the access check accepts for the
// main window.
constexpr const char* kPage = "kindrell://localhost/index.html";

// Builds a request that passes every access check: POST, the app's origin header and page, the
// "main" label and a body holding the token and arguments. Each access case changes exactly one of
// these, so the refusal it expects is caused by that field alone.
IpcRequest main_call(std::string command, json args, std::string token = kToken) {
  IpcRequest r;
  r.command = std::move(command);
  r.method = "POST";
  r.origin_header = "kindrell://localhost";
  r.page_address = kPage;
  r.label = "main";
  r.body = json{{"token", token}, {"args", args}}.dump();
  return r;
}

// Takes the request by value, so every case edits its own copy of the base request.
template <class F>
IpcRequest with(IpcRequest r, F change) {
  change(r);
  return r;
}

// What the page receives: the refusal, the dispatcher's error, or "ok: <value>".
std::string answer(shell::App& app, const IpcRequest& request) {
  // admit yields either the refusal text or the parsed arguments; a refusal ends here, before any
  // dispatching.
  auto admitted = shell::admit(request, app.context().access, kToken);
  if (auto* refusal = std::get_if<std::string>(&admitted)) return *refusal;
  std::string out = "no answer";
  // The reply callback overwrites out, so "no answer" remains only if the handler returned without
  // replying.
  shell::Invocation call{request.command, std::get<json>(admitted), request.label, nullptr,
                         [&](shell::Reply r) { out = r.ok ? "ok: " + r.value.dump() : r.error; }};
  // false means the dispatcher has no command of that name.
  if (!invoke_handler(app, call)) return "Command " + request.command + " not found";
  return out;
}

// what labels a failing case; expected is the page's whole answer text.
struct Case {
  const char* what;
  IpcRequest request;
  std::string expected;
};

TEST(Bridge, AccessAndArgumentsTable) {
  // An app with the generated context and no windows, so window commands that pass every check
  // reach their bodies and answer "the window is closed".
  shell::App app(generate_context(), {}, {});
  // Every access refusal reads the same, whatever failed, so each case must differ from the base
  // request in one field only to say what it tests.
  const std::string acl = " not allowed by ACL";
  const std::vector<Case> cases = {
      // The access check.
      {"conversation window", with(main_call("notify", {}), [](auto& r) { r.label = "im-bob"; }),
       "Command notify" + acl},
      {"window without a label", with(main_call("notify", {}), [](auto& r) { r.label = ""; }),
       "Command notify" + acl},
      {"page of another origin",
       with(main_call("notify", {}), [](auto& r) { r.page_address = "https://evil.example/"; }),
       "Command notify" + acl},
      {"about:blank in the main window",
       with(main_call("notify", {}), [](auto& r) { r.page_address = "about:blank"; }),
       "Command notify" + acl},
      {"app host with a port",
       with(main_call("notify", {}),
            [](auto& r) { r.page_address = "kindrell://localhost:8080/index.html"; }),
       "Command notify" + acl},
      {"foreign Origin header",
       with(main_call("notify", {}), [](auto& r) { r.origin_header = "null"; }),
       "Command notify" + acl},
      {"GET", with(main_call("notify", {}), [](auto& r) { r.method = "GET"; }),
       "Command notify" + acl},
      {"wrong token", main_call("notify", {}, "5ec2e8"), "Command notify" + acl},
      {"token prefix", main_call("notify", {}, "5ec2e"), "Command notify" + acl},
      {"no token", with(main_call("notify", {}), [](auto& r) { r.body = R"({"args":{}})"; }),
       "Command notify" + acl},
      {"body not JSON", with(main_call("notify", {}), [](auto& r) { r.body = "{"; }),
       "Command notify" + acl},
      // Size and nesting are refused before anything is parsed, token or not; arguments nested
      // past any command's need would otherwise crash the copy that follows.
      {"body beyond the cap",
       with(main_call("notify", {}),
            [](auto& r) {
              // The title alone is kMaxIpcBody bytes, so with token and punctuation the body is
              // over the cap.
              r.body = json{{"token", kToken},
                            {"args", {{"title", std::string(shell::kMaxIpcBody, 'x')}}}}
                           .dump();
            }),
       "notify's request is too large"},
      {"deep arguments with the token",
       with(main_call("notify", {}),
            [](auto& r) {
              // The token here is valid, so the refusal comes from the depth check itself, not
              // from a token failure after parsing.
              r.body = R"({"token":"5ec2e7","args":)" + std::string(100000, '[') +
                       std::string(100000, ']') + "}";
            }),
       "notify's request is nested too deeply"},
      {"unclosed brackets without a token",
       with(main_call("notify", {}), [](auto& r) { r.body = std::string(500000, '['); }),
       "notify's request is nested too deeply"},
      {"brackets inside strings do not count",
       with(main_call("window_sign_on", {}),
            [](auto& r) {
              // A hundred opening brackets inside a string value; the call still reaches
              // window_sign_on's body, so the depth count skips string contents and the unknown
              // "x" member is ignored.
              r.body = R"({"args":{"height":400,"x":")" + std::string(100, '[') +
                       R"("},"token":"5ec2e7"})";
            }),
       "the window is closed"},
      {"not a command (a tray id)", main_call("quit", {}), "Command quit" + acl},
      {"names match exactly", main_call("Notify", {}), "Command Notify" + acl},
      {"the opener's own command", main_call("plugin:opener|open_url", {}),
       "Command plugin:opener|open_url" + acl},
      // Argument reading, in the table's order.
      {"text where a number belongs", main_call("window_sign_on", {{"height", "400"}}),
       "invalid args `height` for command `window_sign_on`: invalid type: string \"400\", "
       "expected a number"},
      {"first missing key is named", main_call("notify", {{"title", "t"}}),
       "invalid args `body` for command `notify`: command notify missing required key body"},
      {"null arguments read as none", main_call("notify", nullptr),
       "invalid args `title` for command `notify`: command notify missing required key title"},
      {"arguments not an object", main_call("window_sign_on", json::array({1})),
       "invalid args `height` for command `window_sign_on`: invalid type: sequence, expected a "
       "map"},
      {"bytes as a list of numbers", main_call("oscar_send", {{"id", 1}, {"data", {1, 2}}}),
       "invalid args `data` for command `oscar_send`: invalid type: sequence, expected base64 "
       "text"},
      {"bytes not base64", main_call("oscar_send", {{"id", 1}, {"data", "AQ="}}),
       "invalid args `data` for command `oscar_send`: invalid value: not base64 text"},
      {"negative id", main_call("oscar_close", {{"id", -1}}),
       "invalid args `id` for command `oscar_close`: invalid value: integer `-1`, expected an "
       "integer from 0 to 4294967295"},
      {"fractional id", main_call("oscar_close", {{"id", 1.5}}),
       "invalid args `id` for command `oscar_close`: invalid type: floating point `1.5`, "
       "expected an integer from 0 to 4294967295"},
      {"port above 65535", main_call("oscar_connect", {{"host", "h"}, {"port", 65536}}),
       "invalid args `port` for command `oscar_connect`: invalid value: integer `65536`, "
       "expected an integer from 0 to 65535"},
      {"boolean as text",
       main_call("set_tray",
                 {{"status", "away"}, {"tooltip", "t"}, {"unread", 0}, {"invisible", "no"}}),
       "invalid args `invisible` for command `set_tray`: invalid type: string \"no\", expected "
       "a boolean"},
      {"list of texts with a number",
       main_call("recent_log", {{"me", "a"}, {"name", "b"}, {"days", {"2026-01-01", 1}}}),
       "invalid args `days` for command `recent_log`: invalid type: integer `1`, expected a "
       "string at index 1"},
      {"text or null given a number",
       main_call("append_log", {{"me", "a"}, {"kind", "im"}, {"name", "b"}, {"id", 5}}),
       "invalid args `id` for command `append_log`: invalid type: integer `5`, expected a string "
       "or null"},
      {"text or null left out, next key missing",
       main_call("append_log",
                 {{"me", "a"}, {"kind", "im"}, {"name", "b"}, {"day", "d"}, {"header", "h"}}),
       "invalid args `line` for command `append_log`: command append_log missing required key "
       "line"},
      // Calls that pass reach the command's body.
      {"id null accepted",
       main_call("append_log", {{"me", "a"},
                                {"kind", "im"},
                                {"name", "b"},
                                {"id", nullptr},
                                {"day", "d"},
                                {"header", "h"},
                                {"line", "l"}}),
       "d isn't a day like 2026-09-30"},
      // (This app has no windows: the window commands' bodies answer so.)
      {"extra members ignored", main_call("window_buddy_list", {{"extra", 1}}),
       "the window is closed"},
      {"integral number", main_call("window_sign_on", {{"height", 400}}), "the window is closed"},
  };
  // All cases share one app; the what text names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(answer(app, c.request), c.expected) << c.what;
}

TEST(Bridge, TaskCommandsAnswerFromAWorker) {
  shell::App app(generate_context(), {}, {});
  manage_pending_update(app);
  // The promise carries both the reply's error and the thread it came on, so the test can wait for
  // a reply from any thread.
  std::promise<std::pair<std::string, std::thread::id>> answered;
  shell::Invocation call{"check_update", json::object(), "main", nullptr, [&](shell::Reply r) {
                           answered.set_value({r.error, std::this_thread::get_id()});
                         }};
  ASSERT_TRUE(invoke_handler(app, call));
  // Blocks until the task replies.
  const auto [error, thread] = answered.get_future().get();
  // The built-in configuration has no signing key yet: the check stops before any network.
  EXPECT_EQ(error, "this build has no key to check updates");
  // A thread other than the caller's shows a Task command replies from a worker, not inline.
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(Bridge, DispatcherKnowsExactlyTheOwnCommands) {
  std::vector<std::string> table;
  // Names in table order; comparing whole vectors checks the order as well as the set against
  // own_command_names.
  for (const auto& c : command_table()) table.emplace_back(c.name);
  EXPECT_EQ(table, own_command_names());
  // These four must be marked Runs::Task, so they are run off the calling thread as check_update
  // is above.
  for (const auto& name : {"check_update", "download_update", "now_playing", "idle_seconds"}) {
    EXPECT_EQ(find_command(name)->runs, Runs::Task) << name;
  }
}

// Text from files or the system may not be UTF-8 (a damaged log, a file name): the page still
// gets JSON, with the bad bytes replaced, and the host goes on.
TEST(Bridge, RepliesWithBrokenTextStillBecomeJson) {
  // A lone 0xE9 byte is not valid UTF-8; json_text replaces it with U+FFFD, encoded EF BF BD, and
  // leaves valid strings and other members as they were.
  const json value = {{"days", {"ok", "caf\xe9"}}, {"n", 1}};
  EXPECT_EQ(shell::json_text(value), "{\"days\":[\"ok\",\"caf\xef\xbf\xbd\"],\"n\":1}");
  // A lone 0xFF byte, which never occurs in UTF-8, becomes the replacement character the same way.
  EXPECT_EQ(shell::json_text(json("\xff")), "\"\xef\xbf\xbd\"");
  EXPECT_EQ(shell::json_text(json("fine")), "\"fine\"");
}

TEST(Bridge, ScriptCarriesTokenAsData) {
  // A token holding a quote must appear as a JSON string with the quote escaped, so the token
  // cannot end the string early and change the script.
  const auto script = shell::bridge_script("ab\"c");
  EXPECT_NE(script.find(R"("ab\"c")"), std::string::npos);
  EXPECT_NE(script.find("__KINDRELL__"), std::string::npos);
  // Tokens are 64 characters and two calls never return the same one here.
  EXPECT_EQ(shell::make_token().size(), 64u);
  EXPECT_NE(shell::make_token(), shell::make_token());
}

}  // namespace
}  // namespace kindrell
