// Server-side latency of ContentDirectory Browse and Search on generated libraries, each
// answer made as the HTTP server sends it (its DIDL page and the SOAP envelope around it).
// Prints one line per figure; milliseconds are the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/base/server_log.h"
#include "server/library/library_ids.h"
#include "server/library/library_state.h"
#include "server/library/tag_views.h"
#include "server/upnp/content_directory.h"
#include "server/upnp/object_ids.h"
#include "server/upnp/search_action.h"
#include "server/upnp/soap_dispatch.h"

namespace {

// Every answer below is made for this one context, so figures differ only by library and request.
const SoapContext kContext{"http://192.168.1.5:9400", "192.168.1.77", true};

// One library folder holding `folders` album folders of `per_folder` tracks each.
std::shared_ptr<library::Index> generate(size_t folders, size_t per_folder) {
  auto index = std::make_shared<library::Index>();
  library::LibraryEntry root;
  root.id = library::path_id(std::string("/bench"));
  root.is_folder = 1;
  root.path = "/bench";
  root.name = "bench";
  index->root_folders.push_back(root.id);
  // The map holds a copy of root, so later changes have to go through index->entries[root.id] and
  // not the local variable.
  index->entries[root.id] = root;
  for (size_t f = 0; f < folders; ++f) {
    library::LibraryEntry dir;
    dir.path = "/bench/Album " + std::to_string(f);
    dir.id = library::path_id(dir.path);
    dir.parent_id = root.id;
    dir.is_folder = 1;
    dir.name = "Album " + std::to_string(f);
    library::Album album;
    album.title = dir.name;
    // Artists repeat after 997 folders: folder 997 is by Artist 0 again. In a library of 10000
    // albums an artist therefore has ten or eleven of them.
    album.artist = "Artist " + std::to_string(f % 997);
    album.year = "2001";
    for (size_t t = 0; t < per_folder; ++t) {
      library::LibraryEntry e;
      e.path = dir.path + "/" + std::to_string(t) + " Track.flac";
      e.id = library::path_id(e.path);
      e.parent_id = dir.id;
      e.name = std::to_string(t) + " Track";
      e.extension = "flac";
      e.audio_type = library::kAudioFlac;
      e.file_size = 30'000'000;
      e.facts = {96000, 24, 2, 245.5, 576000, ""};
      e.tags.title = "Title " + std::to_string(f) + "-" + std::to_string(t);
      e.tags.album = album.title;
      e.tags.artists = {album.artist};
      e.tags.genres = {"Genre " + std::to_string(f % 31)};
      e.tags.composers = {"Composer " + std::to_string(t % 53)};
      e.tags.track_number = static_cast<uint32_t>(t + 1);
      e.tags.date = "2001-02-03";
      dir.children.push_back(e.id);
      album.track_ids.push_back(e.id);
      // Both uses of e.id above come before the move. The subscript here is fine too, since
      // std::move only casts and the entry is emptied by the assignment, after the subscript has
      // been evaluated.
      index->entries[e.id] = std::move(e);
      ++index->track_count;
    }
    // The suffix makes the album's id come from a different text than its folder's, as both are
    // named by the same path.
    const uint64_t album_id = library::path_id(dir.path + "|album");
    index->albums[album_id] = album;
    index->album_order.push_back(album_id);
    // The child goes to the stored root entry, and dir.id is read before the next line moves dir
    // away. By then dir.children is complete.
    index->entries[root.id].children.push_back(dir.id);
    index->entries[dir.id] = std::move(dir);
    ++index->folder_count;
  }
  // Runs after the loop because it is handed the finished entries, albums and album order.
  library::build_tag_views(*index, index->albums, index->album_order, index->views);
  return index;
}

// Sorts the run times and takes the middle one: of 9 runs, the fifth smallest. A single run is its
// own median, and an even count gives the upper of the two middle times. There must be at least
// one run.
double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// Returns the first argument of that name, or an empty string when the answer has none, so a
// missing count prints as nothing.
std::string value(const SoapOutArgs& out, const char* name) {
  for (const SoapOutArg& arg : out)
    if (arg.name == name) return arg.value;
  return {};
}

// The out-arguments, and in `envelope` the answer's text.
SoapOutArgs answer(const char* action, const SoapArgMap& args, std::string* envelope) {
  SoapOutArgs out = content_directory_dispatch(action, args, kContext);
  // The envelope is built even when the caller does not want it, so its cost is part of every
  // timed answer.
  const std::string text = server_soap_response_xml("ContentDirectory", action, out);
  if (envelope) *envelope = text;
  return out;
}

SoapOutArgs browse(const std::string& id, uint32_t start, uint32_t count, std::string* envelope = nullptr) {
  return answer("Browse",
                {{"ObjectID", id},
                 {"BrowseFlag", "BrowseDirectChildren"},
                 {"StartingIndex", std::to_string(start)},
                 {"RequestedCount", std::to_string(count)}},
                envelope);
}

SoapOutArgs search(const std::string& criteria, uint32_t start, uint32_t count) {
  return answer("Search",
                {{"ContainerID", "0"},
                 {"SearchCriteria", criteria},
                 {"StartingIndex", std::to_string(start)},
                 {"RequestedCount", std::to_string(count)}},
                nullptr);
}

void browse_figures(size_t children) {
  // A folder with `children` tracks, and the Albums view with `children` albums.
  auto tracks = generate(1, children);
  library::publish_snapshot(tracks);
  // Has to be built from the same path that generate gives folder 0, or the browse would ask for
  // an object that is not in the library.
  const std::string folder = "F" + hex_id(library::path_id(std::string("/bench/Album 0")));
  // The subtraction is unsigned, so children must be at least 100. The smallest size main passes,
  // 100, gives a last start of 0.
  std::vector<uint32_t> starts{0u, static_cast<uint32_t>(children / 2), static_cast<uint32_t>(children - 100)};
  // std::unique drops only neighbouring repeats, hence the sort. For 100 children the starts 0,
  // 50, 0 become 0, 0, 50 and then 0, 50; for 10000 they stay 0, 5000, 9900.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::string page;
  for (uint32_t start : starts) {
    const double ms = median_ms(9, [&] { browse(folder, start, 100, &page); });
    std::printf("Browse folder of %6zu tracks, 100 from %6u: %8.3f ms, %zu bytes\n", children, start, ms,
                page.size());
  }
  SoapOutArgs all;
  // In ContentDirectory a RequestedCount of 0 asks for all children. NumberReturned is printed
  // beside the time because it tells how many the answer really held.
  const double all_ms = median_ms(3, [&] { all = browse(folder, 0, 0, &page); });
  std::printf("Browse folder of %6zu tracks, RequestedCount 0:  %8.3f ms, %s returned, %zu bytes\n", children,
              all_ms, value(all, "NumberReturned").c_str(), page.size());

  auto albums = generate(children, 1);
  library::publish_snapshot(albums);
  // For 100 children both starts are 0 and one line is printed.
  starts = {0u, static_cast<uint32_t>(children - 100)};
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (uint32_t start : starts) {
    const double ms = median_ms(9, [&] { browse("A", start, 100); });
    std::printf("Browse Albums of %6zu albums, 100 from %6u: %8.3f ms\n", children, start, ms);
  }
}

void search_figures(size_t tracks) {
  // Ten tracks to an album, so tracks should be a multiple of ten for the printed count to be the
  // real one.
  library::publish_snapshot(generate(tracks / 10, 10));
  // The criteria are in lower case and the generated tags are capitalised, so matches need a
  // comparison that ignores case. Title 1-0 and Title 17-3 then match, as does every folder number
  // beginning with 1.
  const std::string text = "dc:title contains \"title 1\" or upnp:artist contains \"artist 42\"";
  SoapOutArgs out;
  // One run only, as a second would no longer be the first search after a change.
  const double first = median_ms(1, [&] { out = search(text, 0, 50); });
  // A newly generated library is published again so that the preparation below is timed after a
  // change, and not after the search above has already run on the same snapshot.
  library::publish_snapshot(generate(tracks / 10, 10));
  const double prepare = median_ms(1, prepare_search_texts);
  // The order of these timings matters: this one must directly follow the preparation, and the
  // repeated searches come after it.
  const double prepared = median_ms(1, [&] { search(text, 0, 50); });
  const double again = median_ms(9, [&] { search(text, 0, 50); });
  // Page 5000 exists at both sizes. Folder numbers beginning with 1 are 1, 10 to 19, 100 to 199
  // and 1000 to 1999, which is 1111 folders or 11110 tracks.
  const double later = median_ms(9, [&] { search(text, 5000, 50); });
  std::printf("Search %6zu tracks, text, first after a change: %8.3f ms (%s matches)\n", tracks, first,
              value(out, "TotalMatches").c_str());
  std::printf("Search %6zu tracks, texts made at the change:   %8.3f ms (scanner thread)\n", tracks, prepare);
  std::printf("Search %6zu tracks, text, first after that:     %8.3f ms\n", tracks, prepared);
  std::printf("Search %6zu tracks, text, page 1 of 50:         %8.3f ms\n", tracks, again);
  std::printf("Search %6zu tracks, text, page at 5000:         %8.3f ms\n", tracks, later);
  const double all = median_ms(9, [&] { search("upnp:class derivedfrom \"object.item.audioItem\"", 0, 50); });
  std::printf("Search %6zu tracks, all tracks, page of 50:     %8.3f ms\n", tracks, all);
  // For 20000 tracks there are 2000 albums, numbered 0 to 1999, and 542 of those titles hold a 9.
  const double albums =
      median_ms(9, [&] { search("upnp:class derivedfrom \"object.container.album\" and dc:title contains \"9\"", 0, 50); });
  std::printf("Search %6zu tracks, albums by text, page of 50: %8.3f ms\n", tracks, albums);
}

}  // namespace

int main() {
  server_log_init(0, false);
  for (size_t n : {100, 10000, 50000}) browse_figures(n);
  for (size_t n : {20000, 100000}) search_figures(n);
  return 0;
}
