#include "now_playing_host.h"

#include <memory>
#include <string>
#include <vector>

#include "now_playing.h"
#include "now_playing_dbus.h"
#include "system_x11.h"

namespace kindrell {

using Activity = std::shared_ptr<PlayerActivity>;

void watch_players(shell::App& app) {
  app.states().manage(std::make_shared<PlayerActivity>());
}

shell::Reply now_playing_command(CommandCall& call) {
  // Of several players playing, the one in use: playerctld's where it runs (the desktop's own
  // choice, as media keys use it), else the one that last started, stopped or paused.
  auto in_use = playerctld_players();
  if (!in_use) {
    const auto activity = call.app.states().get<Activity>();
    const Activity watched = activity ? activity->get() : nullptr;
    in_use = watched ? watched->latest_first() : std::vector<std::string>{};
  }
  const auto music = first_music(in_use_first(mpris_players(), *in_use));
  const auto game = running_game(read_processes("/proc"), active_window_pid());
  return shell::Reply::success(now_playing_result(music, game));
}

}  // namespace kindrell
