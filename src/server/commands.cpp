// The local server's front-end command.
#include "shell/dispatcher.h"
#include "server/server.h"

namespace tq {

TQ_COMMANDS(server) {
  registry.command("server_info", [](shell::AppHandle app) {
    auto info = server::info(app);
    if (!info) return json::Ordered(nullptr);
    json::Ordered reply = json::Ordered::object();
    reply["base_url"] = info->base_url;
    reply["token"] = info->token;
    // The window says so when nothing serves the address, and why.
    const auto state = server::run_state();
    reply["running"] = state.running;
    reply["stopped_reason"] = state.stopped_reason ? json::Ordered(*state.stopped_reason) : json::Ordered(nullptr);
    // A TARNQUIVER_SERVER_PORT this start ignored, so the window says which port it took instead.
    const auto note = server::port_note();
    reply["port_note"] = note ? json::Ordered(*note) : json::Ordered(nullptr);
    return reply;
  });
}

}  // namespace tq
