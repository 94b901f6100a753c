// The tray icon and its menu. Not built yet: the state that will hold the menu's entries is
// registered empty so that its type exists from the start.
#pragma once

namespace kindrell {

struct TrayItems {};

}  // namespace kindrell
