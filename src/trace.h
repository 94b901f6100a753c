// Diagnostic trace of window handling, on only when KINDRELL_TRACE is set.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kindrell {

// The trace file's path, or nothing when tracing is off; decided once per process.
const std::optional<std::filesystem::path>& trace_path();

// Appends one line when tracing is on; never fails the caller.
void trace(std::string_view message);

}  // namespace kindrell
