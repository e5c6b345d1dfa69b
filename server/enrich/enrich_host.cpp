/*
 * Puts a start hook in place that hands the configured MusicBrainz URL to set_musicbrainz_base.
 */
#include "server/enrich/enrich_host.h"

#include "server/enrich/musicbrainz.h"
#include "server/host/run_server.h"

namespace enrich {

void install_enrichment() {
  server_start_hooks().enrich_settings = [](const ServerConfig& cfg) { set_musicbrainz_base(cfg.musicBrainzUrl); };
}

}  // namespace enrich
