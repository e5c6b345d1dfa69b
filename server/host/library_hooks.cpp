/*
 * Stores library and enrichment functions in the link structures of the host and the library, so
 * that neither side needs the other's headers. Nothing is started here; the stored functions run
 * when their owners call them.
 */
#include "server/host/library_hooks.h"

#include <cstdio>

#include "server/enrich/filled_tags.h"
#include "server/host/run_server.h"
#include "server/host/server_main.h"
#include "server/library/developer_checks.h"
#include "server/library/filled_tag_links.h"
#include "server/library/library_scanner.h"
#include "server/library/name_parsing.h"
#include "server/library/tags_from_names.h"

void install_library_hooks() {
  ServerDeveloperChecks& checks = server_developer_checks();
  checks.album_test = [](const std::string& dump, const std::string& report) {
    return library::album_test(dump, report, stdout, stderr);
  };
  // Copies field by field because the developer checks use a result type of their own, independent
  // of the library's.
  checks.parse_name = [](const std::string& name) {
    library::TrackNameParts p = library::parse_track_file_name(name);
    NameTestParts out;
    out.artist = p.artist;
    out.album = p.album;
    out.title = p.title;
    out.disc = p.disc_number;
    out.track = p.track_number;
    return out;
  };
  ServerStartHooks& hooks = server_start_hooks();
  hooks.set_tags_from_names = library::set_tags_from_names;
  hooks.load_enrich_file = load_enrich_file;
  hooks.library_start = library::library_start;
  // The library reaches the filled-in tags through these two links.
  library::FilledTagLinks& filled = library::filled_tag_links();
  filled.apply = apply_filled_tags;
  filled.generation = enrich_generation;
}
