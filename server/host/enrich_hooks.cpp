/*
 * Stores a callback that passes the configured MusicBrainz address on to enrichment.
 */
#include "server/host/enrich_hooks.h"

#include "server/enrich/musicbrainz.h"
#include "server/host/run_server.h"

void install_enrich_hooks() {
  server_start_hooks().enrich_settings = [](const ServerConfig& cfg) {
    enrich::set_musicbrainz_base(cfg.musicBrainzUrl);
  };
}
