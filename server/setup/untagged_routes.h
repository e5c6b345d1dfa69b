#pragma once

class SetupRoutes;

// The untagged-albums page and its API on the setup site: the list, a cover preview,
// saving a cover, and the album actions.
void register_untagged_routes(SetupRoutes& routes);
// Hands register_untagged_routes to the setup site.
void install_untagged_routes();
