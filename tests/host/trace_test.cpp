/*
 * Tests the trace log: where it goes, given the switch value and the temporary folder; the line
 * format; and per-thread sequence numbers. It also tests appending to the file, which must be a
 * regular file owned by the current user with mode 0600, is created again after deletion, and is
 * refused otherwise. A death test checks in fresh processes that the switch is read once, so later
 * changes to the environment are ignored.
 */
#include "trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "json_file.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using kindrell::testing::TempDir;

namespace kindrell {
namespace {

TEST(Trace, SwitchAndPath) {
  // A null switch, meaning the variable is unset, turns tracing off. Any set value, even empty or
  // "0", turns it on and names kindrell-trace.log in the given folder.
  EXPECT_EQ(decide_trace_path(nullptr, "/tmp"), std::nullopt);
  EXPECT_EQ(decide_trace_path("", "/tmp"), fs::path("/tmp/kindrell-trace.log"));
  EXPECT_EQ(decide_trace_path("0", "/var/tmp"), fs::path("/var/tmp/kindrell-trace.log"));
}

TEST(Trace, LineFormat) {
  // A line is the milliseconds, the thread's number as ThreadId(n), the text and a newline. An
  // empty text still keeps the space before it.
  EXPECT_EQ(trace_line(1765000000123, 7, "event main Destroyed"),
            "1765000000123 ThreadId(7) event main Destroyed\n");
  EXPECT_EQ(trace_line(0, 1, ""), "0 ThreadId(1) \n");
}

TEST(Trace, ThreadsGetTheirOwnSequenceNumbers) {
  const uint64_t mine = thread_sequence_number();
  // Asking twice on one thread gives the same number, and each new thread must get a number not
  // seen before.
  EXPECT_EQ(thread_sequence_number(), mine);
  std::set<uint64_t> seen{mine};
  for (int i = 0; i < 4; ++i) {
    uint64_t other = 0;
    std::thread([&] { other = thread_sequence_number(); }).join();
    EXPECT_TRUE(seen.insert(other).second) << other;
  }
}

TEST(Trace, AppendsToAPrivateFileAndRecreatesItWhenDeleted) {
  TempDir dir;
  const fs::path path = dir.path() / "kindrell-trace.log";
  ASSERT_TRUE(append_trace_line(path, "1 ThreadId(1) a\n"));
  ASSERT_TRUE(append_trace_line(path, "2 ThreadId(1) b\n"));
  EXPECT_EQ(read_text_file(path), "1 ThreadId(1) a\n2 ThreadId(1) b\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the permission bits are compared: the file is created readable and writable by its owner
  // alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  fs::remove(path);
  // After deletion the next append creates the file anew instead of failing.
  ASSERT_TRUE(append_trace_line(path, "3 ThreadId(2) c\n"));
  EXPECT_EQ(read_text_file(path), "3 ThreadId(2) c\n");
}

TEST(Trace, RefusesLinksOtherFilesAndOtherUsersFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "kindrell-trace.log";
  const fs::path target = dir.path() / "victim";
  std::ofstream(target) << "keep";
  // Through a symbolic link the append is refused, and the link's target keeps its contents.
  fs::create_symlink(target, path);
  EXPECT_FALSE(append_trace_line(path, "x\n"));
  EXPECT_EQ(read_text_file(target), "keep");
  fs::remove(path);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // would block a writer without a reader
  EXPECT_FALSE(append_trace_line(path, "x\n"));
  fs::remove(path);

  fs::create_directory(path);
  EXPECT_FALSE(append_trace_line(path, "x\n"));
  fs::remove(path);

  std::ofstream(path) << "theirs\n";
  // As root the file is given to a different user id, otherwise to root. Where chown is refused
  // the case cannot be set up and is skipped. Mode 0666 shows the refusal comes from ownership,
  // not from write permission.
  const uid_t other = ::geteuid() == 0 ? 65534 : 0;
  if (::chown(path.c_str(), other, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "cannot give a file to another user here";
  ::chmod(path.c_str(), 0666);
  EXPECT_FALSE(append_trace_line(path, "x\n"));
  EXPECT_EQ(read_text_file(path), "theirs\n");
}

TEST(Trace, ReadOnlyFileIsIgnored) {
  TempDir dir;
  const fs::path path = dir.path() / "kindrell-trace.log";
  std::ofstream(path) << "";
  ::chmod(path.c_str(), 0400);
  // A process whose rights pass permission checks could still write, so the case is skipped there.
  if (::access(path.c_str(), W_OK) == 0) GTEST_SKIP() << "rights ignore file permissions";
  EXPECT_FALSE(append_trace_line(path, "x\n"));
}

// The switch is read once per process: a later change of the environment changes nothing.
// Runs in a fresh process so no earlier test has decided it already.
TEST(TraceDeathTest, SwitchDecidedOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  // The child sets TMPDIR and the switch before the first trace call, since that call fixes the
  // path. The log must then hold both lines, and trace_path must point into the test's folder.
  EXPECT_EXIT(
      {
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        ::setenv("KINDRELL_TRACE", "", 1);
        trace("first");
        ::unsetenv("KINDRELL_TRACE");
        trace("second");
        const auto text = read_text_file(dir.path() / "kindrell-trace.log").value_or("");
        const bool ok =
            trace_path() == dir.path() / "kindrell-trace.log" &&
            std::regex_match(text, std::regex("[0-9]{13} ThreadId\\([0-9]+\\) first\n"
                                              "[0-9]{13} ThreadId\\([0-9]+\\) second\n"));
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The switch is unset at the first call, so tracing stays off after it is set: no file appears
  // and trace_path is empty.
  EXPECT_EXIT(
      {
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        ::unsetenv("KINDRELL_TRACE");
        trace("off");
        ::setenv("KINDRELL_TRACE", "1", 1);
        trace("still off");
        std::_Exit(!trace_path() && !fs::exists(dir.path() / "kindrell-trace.log") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kindrell
