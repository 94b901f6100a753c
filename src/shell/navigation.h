// Which addresses a web view of the program may follow.
#pragma once

#include <string_view>

namespace kindrell::shell {

// The program's own pages: the stored files' origin, and the empty page.
inline constexpr std::string_view kAppScheme = "kindrell";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "kindrell://localhost";

// True exactly for kindrell://localhost/... and about:blank.
bool is_app_origin(std::string_view address);

// Asked before any web view follows a navigation: true lets it follow. An http or https address
// off the program is handed to the opener (a failure to open is ignored); nothing else is
// followed or opened.
bool on_navigation(std::string_view address);

}  // namespace kindrell::shell
