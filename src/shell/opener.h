// Hands addresses to the system's default browser. Replaceable, so tests can see what was handed.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kindrell::shell {

// Opens `address` outside the program; answers the opener's error text, or nothing on success.
using Opener = std::function<std::optional<std::string>(const std::string& address)>;

// The opener in use (the system's default handler unless replaced). Main thread only.
const Opener& opener();

// Replaces the opener; an empty function restores the system's default.
void set_opener(Opener replacement);

// The system's default handler for the address's scheme (GIO's default-application lookup).
std::optional<std::string> open_with_default_app(const std::string& address);

}  // namespace kindrell::shell
