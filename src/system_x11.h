// What the X server knows about the whole desktop: time since the last input and the process
// behind the active window. Each call opens its own connection, so any thread may call (GDK's
// connection belongs to the main thread).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace kindrell {

// Milliseconds since the last keyboard or mouse input anywhere on the display (the XScreenSaver
// extension); nothing on Wayland, without a display or without the extension.
std::optional<std::uint64_t> desktop_idle_ms();

// The process id of the active window (_NET_ACTIVE_WINDOW, then its _NET_WM_PID); nothing where
// the window manager or the window does not say.
std::optional<pid_t> active_window_pid();

}  // namespace kindrell
