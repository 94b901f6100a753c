/*
 * Checks a table of addresses against is_app_origin and on_navigation, which must agree: only the
 * app's own scheme on localhost, with no port or user, and about:blank stay in the window. The
 * test's opener records what would be handed on. In this table only the http and https addresses
 * are opened, while other schemes, hosts, relative and empty addresses are stopped silently.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/opener.h"

namespace kindrell::shell {
namespace {

TEST(Navigation, Decisions) {
  std::vector<std::string> opened;
  set_opener([&](const std::string& address) -> std::optional<std::string> {
    opened.push_back(address);
    return "no browser";  // a failure to open is ignored
  });
  struct Case {
    const char* address;
    bool app;
    bool opens;
  };
  const Case cases[] = {
      {"kindrell://localhost/index.html", true, false},
      {"kindrell://localhost/app/window.html?x=1#y", true, false},
      {"kindrell://localhost", true, false},
      {"about:blank", true, false},
      {"kindrell://localhost:1/index.html", false, false},
      {"kindrell://user@localhost/index.html", false, false},
      {"kindrell://evil/index.html", false, false},
      {"about:srcdoc", false, false},
      {"https://example.com/a?b#c", false, true},
      {"http://localhost:8190/", false, true},
      {"mailto:someone@example.com", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"index.html", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    opened.clear();
    EXPECT_EQ(is_app_origin(c.address), c.app) << c.address;
    EXPECT_EQ(on_navigation(c.address), c.app) << c.address;
    EXPECT_EQ(opened, c.opens ? std::vector<std::string>{c.address} : std::vector<std::string>{})
        << c.address;
  }
  // Clears the opener, since its lambda refers to opened, a local that ends with this test.
  set_opener(nullptr);
}

}  // namespace
}  // namespace kindrell::shell
