#pragma once

namespace plugins {

// Hands discovery to the run sequence, the routes to the HTTP server and the rescan to
// the plug-in API.
void install_plugin_host();

}  // namespace plugins
