#include "oscar_host.h"

#include <cstdlib>
#include <memory>

#include "oscar.h"

namespace kindrell {
namespace {

// Setup registers the state before any page can call; without it the program is broken.
std::shared_ptr<Guarded<Sockets>> sockets_of(shell::App& app) {
  auto sockets = app.states().get<Sockets>();
  if (!sockets) std::abort();
  return sockets;
}

}  // namespace

void manage_sockets(shell::App& app) {
  // App::emit hands events from reader threads to the main loop in the order they are raised,
  // and the reader of one id raises its events one after another.
  // The event's bytes count as unread until the page has run its listeners; an event nothing
  // listens to is never built, and its bytes count as taken.
  app.states().manage(Sockets([&app](OscarEvent event) {
    shell::App::post_to_main([&app, event = std::move(event)] {
      if (!app.listening("oscar")) return;
      auto [payload, data] = oscar_payload_parts(event);
      app.emit_text("oscar", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    event.unread, std::move(data));
    });
  }));
}

shell::Reply oscar_connect_command(CommandCall& call) {
  const std::string host = call.args.text("host");
  const std::uint16_t port = call.args.u16("port");
  auto result =
      sockets_of(call.app)->with([&](Sockets& s) { return oscar_connect(s, host, port); });
  if (const auto* id = std::get_if<std::uint32_t>(&result)) return shell::Reply::success(*id);
  return shell::Reply::failure(std::get<std::string>(result));
}

shell::Reply oscar_send_command(CommandCall& call) {
  const std::uint32_t id = call.args.u32("id");
  const std::vector<std::uint8_t> data = call.args.bytes("data");
  auto error = sockets_of(call.app)->with([&](Sockets& s) { return oscar_send(s, id, data); });
  if (error) return shell::Reply::failure(*error);
  return shell::Reply::success();
}

shell::Reply oscar_close_command(CommandCall& call) {
  const std::uint32_t id = call.args.u32("id");
  sockets_of(call.app)->with([&](Sockets& s) { oscar_close(s, id); });
  return shell::Reply::success();
}

}  // namespace kindrell
