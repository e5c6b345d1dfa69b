#include "renderer/upnp/gena_listener.h"

// Eventing comes with the UPnP device; until then the listener ends at once.
void renderer_gena_listener(Config) {}
void renderer_gena_restore(const Config&) {}
