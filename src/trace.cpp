#include "trace.h"

namespace kindrell {

// Placeholder until the trace file is written.
const std::optional<std::filesystem::path>& trace_path() {
  static const std::optional<std::filesystem::path> none;
  return none;
}
void trace(std::string_view) {}

}  // namespace kindrell
