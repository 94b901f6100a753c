// Diagnostic trace of window handling, on only when KINDRELL_TRACE is set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kindrell {

// The trace file's path, or nothing when tracing is off; decided once per process.
const std::optional<std::filesystem::path>& trace_path();

// Appends one line when tracing is on; never fails the caller.
void trace(std::string_view message);

// The decision trace_path() makes once: "kindrell-trace.log" in `temp_dir` when the switch
// (the value of KINDRELL_TRACE, or null when it is absent) is present, else nothing.
std::optional<std::filesystem::path> decide_trace_path(const char* switch_value,
                                                       const std::filesystem::path& temp_dir);

// "{milliseconds} ThreadId({thread}) {message}\n".
std::string trace_line(int64_t milliseconds, uint64_t thread, std::string_view message);

// The calling thread's sequence number within the process, from 1, given on first use.
uint64_t thread_sequence_number();

// Appends `line` to the file at `path`, creating it with mode 0600. Refuses a symbolic link, a
// file that is not a regular file, and a file another user owns (the temporary folder is shared,
// so anyone could have put something there first). Returns whether the whole line was written.
bool append_trace_line(const std::filesystem::path& path, std::string_view line);

}  // namespace kindrell
