/*
 * Writes a diagnostic trace when KINDRELL_TRACE is set: trace_path decides once per process
 * whether and where, and each trace call stamps the message with wall-clock milliseconds and the
 * thread's sequence number, then opens, checks, appends to and closes the file. Nothing stays open
 * between lines.
 */
#include "trace.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace kindrell {

std::optional<std::filesystem::path> decide_trace_path(const char* switch_value,
                                                       const std::filesystem::path& temp_dir) {
  // Only the variable's absence turns tracing off; its value is never read.
  if (!switch_value) return std::nullopt;
  return temp_dir / "kindrell-trace.log";
}

const std::optional<std::filesystem::path>& trace_path() {
  // A function-local static is initialised exactly once, even when the first calls race.
  static const std::optional<std::filesystem::path> path =
      decide_trace_path(std::getenv("KINDRELL_TRACE"), g_get_tmp_dir());
  return path;
}

std::string trace_line(int64_t milliseconds, uint64_t thread, std::string_view message) {
  std::string line = std::to_string(milliseconds) + " ThreadId(" + std::to_string(thread) + ") ";
  line.append(message);
  line += '\n';
  return line;
}

uint64_t thread_sequence_number() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough: the counter only has to give each thread a different number.
  thread_local const uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

bool append_trace_line(const std::filesystem::path& path, std::string_view line) {
  // O_NONBLOCK keeps a named pipe put in the file's place from blocking the caller.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat info {};
  // The checks run on the opened descriptor, so they judge the very file that will be written.
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
  while (ok && !line.empty()) {
    const ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes ends the loop as a failure rather than retrying forever.
    if (n <= 0)
      ok = false;
    else
      line.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

void trace(std::string_view message) {
  const auto& path = trace_path();
  if (!path) return;
  using namespace std::chrono;
  const int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch is written as 0.
  append_trace_line(*path, trace_line(ms < 0 ? 0 : ms, thread_sequence_number(), message));
}

}  // namespace kindrell
