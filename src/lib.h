// Start-up: builds the application and runs its event loop.
#pragma once

namespace kindrell {

// Never returns.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kindrell
