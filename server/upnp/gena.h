#pragma once
#include "server/base/server_config.h"

// Event subscriptions of the ContentDirectory, on their own listener at eventPort.

// The listener thread's body; runs for the life of the process.
void server_gena_listener(ServerConfig cfg);
// Tells the subscribers that the library changed; the library's change callback.
void notify_library_changed();
