// Media players on the session bus (MPRIS). Every call has a short time limit: a player that
// doesn't answer in time is passed over, so one hung player never holds the answer up for long.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "now_playing.h"
#include "shell/gobject.h"

namespace kindrell {

inline constexpr std::chrono::milliseconds kPlayerCallLimit{500};

// The players on `bus` (the session bus when null), in name order, each as it describes itself.
// Nothing when there is no bus.
std::vector<PlayerInfo> mpris_players(GDBusConnection* bus = nullptr,
                                      std::chrono::milliseconds limit = kPlayerCallLimit);

// The players playerctld knows, the one in use first, while it runs on `bus` (never started for
// the asking); nothing when it does not run or does not answer in time.
std::optional<std::vector<std::string>> playerctld_players(
    GDBusConnection* bus = nullptr, std::chrono::milliseconds limit = kPlayerCallLimit);

// Notes, from the moment it is made, which player last started, stopped or paused, or came onto
// the bus: of several players playing, that one is the one in use.
class PlayerActivity {
 public:
  // Watches `bus` (the session bus when null); watches nothing without one.
  explicit PlayerActivity(GDBusConnection* bus = nullptr);
  ~PlayerActivity();
  PlayerActivity(const PlayerActivity&) = delete;
  PlayerActivity& operator=(const PlayerActivity&) = delete;

  // The unique names of the players that changed, the latest first. Any thread.
  std::vector<std::string> latest_first() const;

 private:
  struct Log {
    std::mutex mutex;
    std::map<std::string, std::uint64_t> changed;  // unique name -> when, in order of changes
    std::uint64_t next = 0;
  };
  static void on_status(GDBusConnection*, const char* sender, const char*, const char*, const char*,
                        GVariant* parameters, gpointer log);
  static void on_owner(GDBusConnection*, const char*, const char*, const char*, const char*,
                       GVariant* parameters, gpointer log);

  shell::GObjectPtr<GDBusConnection> bus_;
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
  guint status_ = 0;
  guint owners_ = 0;
};

}  // namespace kindrell
