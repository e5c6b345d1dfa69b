#pragma once

// The calls the lower floors make upward: the library into the filled-in tags of album
// enrichment; the HTTP server into the ContentDirectory, the setup site and the plug-in
// routes, and the SOAP dispatcher into the request statistics; the plug-in API into the
// library's rescan and the setup site's folder list; the setup site into its untagged-
// albums routes and the service restart. Each lower floor holds a set of std::functions;
// this binds them to the real calls. Called once at start-up, before any thread starts.
void bind_upward_calls();
