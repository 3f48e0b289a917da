#pragma once

// The tools the local server owns itself: status, models, slots and downloads (catalogue
// positions 1 to 19). The other families register from their own subsystems.

namespace tq::server {

class ToolRegistry;

// Called once, when the process-wide registry is created.
void register_server_tools(ToolRegistry& registry);

}  // namespace tq::server
