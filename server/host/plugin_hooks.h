#pragma once

// Hands plug-in discovery to the run sequence, the plug-in routes to the HTTP server and
// the rescan to the plug-in API.
void install_plugin_hooks();
