#pragma once

// The calls the lower floors make upward: the services into the DAC watch, GENA, SSDP and
// the setup site; the UPnP device into the setup site; the setup site into the DAC watch
// and the service host. Each lower floor holds a set of std::functions; this binds them to
// the real calls. Called once at start-up, before any thread starts.
void bind_upward_calls();
