#include "now_playing_host.h"

#include "now_playing.h"
#include "now_playing_dbus.h"
#include "system_x11.h"

namespace kindrell {

shell::Reply now_playing_command(CommandCall&) {
  const auto music = first_music(mpris_players());
  const auto game = running_game(read_processes("/proc"), active_window_pid());
  return shell::Reply::success(now_playing_result(music, game));
}

}  // namespace kindrell
