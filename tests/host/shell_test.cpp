// The framework's small stores: managed state, the window-state file, the configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "config.h"
#include "shell/app.h"
#include "shell/state_registry.h"
#include "shell/window_state.h"
#include "shell/workers.h"

namespace kindrell {
namespace {

namespace fs = std::filesystem;

TEST(StateRegistry, FirstRegistrationWins) {
  shell::StateRegistry states;
  EXPECT_EQ(states.get<Layout>(), nullptr);
  EXPECT_TRUE(states.manage(Layout{500, 700, true}));
  EXPECT_FALSE(states.manage(Layout{600, 800, false}));
  const auto layout = states.get<Layout>()->get();
  EXPECT_EQ(layout.width, 500);
  EXPECT_TRUE(layout.sign_on);
  EXPECT_TRUE(states.manage(Places{{"im-bob", {1, 2, 3, 4}}}));
  states.clear();
  EXPECT_EQ(states.get<Places>(), nullptr);
}

// Quitting waits a bounded time for running tasks: one that never ends is left behind (with the
// pool's state it shares), one that ends in time is joined, and the queued ones never start.
TEST(WorkerPool, StopWaitsForRunningTasksOnlyUntilTheGrace) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the task ends in time" : "the task never ends");
    auto release = std::make_shared<std::promise<void>>();
    auto started = std::make_shared<std::promise<void>>();
    auto queued_ran = std::make_shared<std::atomic<bool>>(false);
    auto pool = std::make_unique<shell::WorkerPool>(1);
    pool->post([release_done = release->get_future().share(), started] {
      started->set_value();
      release_done.wait();
    });
    pool->post([queued_ran] { *queued_ran = true; });
    started->get_future().wait();
    if (ends) {
      std::thread([release] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release->set_value();
      }).detach();
    }
    EXPECT_EQ(pool->stop(std::chrono::milliseconds(ends ? 10000 : 200)), ends);
    pool.reset();                     // the pool goes while a thread left behind still runs
    if (!ends) release->set_value();  // the thread left behind ends on its own
    EXPECT_FALSE(*queued_ran);
  }
}

// A reference that a worker drops last (a task's copy of its request) is still released on the
// main thread, where GTK and WebKit objects must be finalised.
TEST(SharedReference, ReleasedOnTheMainThread) {
  GMainContext* main = g_main_context_default();
  ASSERT_TRUE(g_main_context_acquire(main));
  std::thread::id finalised;
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_weak_ref(
      object,
      [](gpointer where, GObject*) {
        *static_cast<std::thread::id*>(where) = std::this_thread::get_id();
      },
      &finalised);
  auto shared = shell::share_across_threads(object);
  g_object_unref(object);  // the shared reference is the only one left
  std::thread([held = std::move(shared)]() mutable { held.reset(); }).join();
  while (g_main_context_iteration(main, FALSE)) {
  }
  g_main_context_release(main);
  EXPECT_EQ(finalised, std::this_thread::get_id());
}

class WindowStateFile : public ::testing::Test {
 protected:
  fs::path dir =
      fs::temp_directory_path() /
      ("kindrell-ws-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path file = dir / ".window-state.json";
  void SetUp() override { fs::remove_all(dir); }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(file) << text;
  }
};

TEST_F(WindowStateFile, RoundTripKeepsOtherEntries) {
  EXPECT_EQ(shell::read_window_position(file, "main"), std::nullopt);
  write(R"({"other": {"x": 1, "y": 2}})");
  ASSERT_TRUE(shell::write_window_position(file, "main", -20, 40));
  EXPECT_EQ(shell::read_window_position(file, "main"), (std::pair{-20, 40}));
  EXPECT_EQ(shell::read_window_position(file, "other"), (std::pair{1, 2}));
  EXPECT_FALSE(fs::exists(dir / ".window-state.json.tmp"));
}

TEST_F(WindowStateFile, BrokenFilesRestoreNothing) {
  for (const char* text :
       {"", "{", "[1,2]", R"({"main": {"x": "1", "y": 2}})", R"({"main": {"x": 1}})",
        R"({"main": {"x": 1e300, "y": 2}})", R"({"main": [1, 2]})"}) {
    write(text);
    EXPECT_EQ(shell::read_window_position(file, "main"), std::nullopt) << text;
  }
  // A broken file is replaced on the next save.
  ASSERT_TRUE(shell::write_window_position(file, "main", 3, 4));
  EXPECT_EQ(shell::read_window_position(file, "main"), (std::pair{3, 4}));
}

// A hostile file in its place never crashes, blocks or exhausts the start-up: deep nesting, a
// FIFO with no writer, an endless device and a huge file all count as no file, and the next
// save replaces them.
TEST_F(WindowStateFile, HostileFilesAreIgnoredWithoutBlocking) {
  const auto replaced_by_save = [&] {
    ASSERT_TRUE(shell::write_window_position(file, "main", 5, 6));
    EXPECT_EQ(shell::read_window_position(file, "main"), (std::pair{5, 6}));
    fs::remove(file);
  };
  write(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(shell::read_window_position(file, "main"), std::nullopt);
  replaced_by_save();

  write(R"({"main": {"x": 1, "y": 2}, "pad": ")" + std::string(2u << 20, ' ') + "\"}");
  EXPECT_EQ(shell::read_window_position(file, "main"), std::nullopt);
  replaced_by_save();

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(shell::read_window_position(file, "main"), std::nullopt);
  replaced_by_save();

  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(shell::read_window_position(file, "main"), std::nullopt);
  replaced_by_save();
}

TEST(Config, MainWindowAndAccessList) {
  const auto c = generate_context();
  EXPECT_EQ(c.package.identifier, "org.larkmoor.Kindrell");
  EXPECT_EQ(c.package.version, "0.56.0");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto* main = c.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Kindrell");
  EXPECT_EQ(std::pair(main->width, main->height), std::pair(360, 560));
  EXPECT_TRUE(main->centered);
  EXPECT_FALSE(main->resizable);
  EXPECT_FALSE(main->maximizable);
  EXPECT_FALSE(main->create_at_start);
  EXPECT_EQ(c.access.commands.size(), 29u);
  EXPECT_EQ(c.access.permission_set, "kindrell-desktop__app-acl__");
  EXPECT_EQ(c.access.permissions.size(), 44u);
  EXPECT_EQ(c.access.permissions.front(), "allow-window-sign-on");
  EXPECT_TRUE(c.access.allows("kindrell://localhost", "main", "event_listen"));
  EXPECT_FALSE(c.access.allows("kindrell://localhost", "mainx", "notify"));
  EXPECT_FALSE(c.access.allows("kindrell://localhost", "im-bob", "notify"));
  EXPECT_TRUE(c.access.allows("kindrell://localhost", "main", "conversation_window_take"));
  EXPECT_FALSE(c.access.allows("kindrell://localhost", "spare-1", "conversation_window_take"));
  EXPECT_FALSE(c.access.allows("https://localhost", "main", "notify"));
  EXPECT_NE(c.page_policy.find("object-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace kindrell
