/*
 * Sorts the library's tracks into views by artist, genre, year and the like, each a set of names
 * with the albums found under them. build_tag_views walks the albums in their given order, asks
 * for_each_view_name for the names of each track, and appends the album to each name's entry once,
 * so album_ids keep that order. Names are matched by name_id, which ignores case. Once the buckets
 * are full, a second pass sorts the names of each view into its order list.
 */
#include "server/library/tag_views.h"

#include <algorithm>

#include "server/library/album_grouping.h"
#include "server/library/library_ids.h"
#include "server/library/natural_order.h"
#include "server/library/text_convert.h"

namespace library {

namespace {

// The names of track_view_names without copying them.
template <typename Fn>
void for_each_view_name(const LibraryEntry& entry, size_t view, Fn&& fn) {
  const TrackTags& t = entry.tags;
  const std::vector<std::string>* list = nullptr;
  switch (view) {
    case kViewArtists: list = t.artists.empty() ? &t.album_artists : &t.artists; break;
    case kViewAlbumArtists: list = t.album_artists.empty() ? &t.artists : &t.album_artists; break;
    case kViewGenres: list = &t.genres; break;
    case kViewComposers: list = &t.composers; break;
    case kViewYears: {
      std::string y = year_of_date(t.date);
      if (!y.empty()) fn(y);
      return;
    }
    case kViewConductors: list = &t.more.get().conductors; break;
    case kViewOrchestras: list = &t.more.get().orchestras; break;
    case kViewSoloists: list = &t.more.get().soloists; break;
    case kViewEnsembles: list = &t.more.get().ensembles; break;
    case kViewChoirs: list = &t.more.get().choirs; break;
    case kViewWorks:
      if (!t.more.get().work.empty()) fn(t.more.get().work);
      return;
    // Returning here also keeps list from being null in the loop below.
    default: return;
  }
  for (const std::string& name : *list) fn(name);
}

}  // namespace

// Has to pick the same names as for_each_view_name, or a track's own names would differ from the
// buckets build_tag_views puts it in.
std::vector<std::string> track_view_names(const LibraryEntry& entry, size_t view) {
  const TrackTags& t = entry.tags;
  switch (view) {
    case kViewArtists: return t.artists.empty() ? t.album_artists : t.artists;
    case kViewAlbumArtists: return t.album_artists.empty() ? t.artists : t.album_artists;
    case kViewGenres: return t.genres;
    case kViewComposers: return t.composers;
    case kViewYears: {
      std::string y = year_of_date(t.date);
      if (y.empty()) return {};
      return {y};
    }
    case kViewConductors: return t.more.get().conductors;
    case kViewOrchestras: return t.more.get().orchestras;
    case kViewSoloists: return t.more.get().soloists;
    case kViewEnsembles: return t.more.get().ensembles;
    case kViewChoirs: return t.more.get().choirs;
    case kViewWorks:
      if (t.more.get().work.empty()) return {};
      return {t.more.get().work};
    default: return {};
  }
}

uint64_t name_id(const std::string& name) { return hash_wide(to_lower_wide(name)); }

void build_tag_views(const Index& index, const std::unordered_map<uint64_t, Album>& albums,
                     const std::vector<uint64_t>& album_order,
                     std::array<ViewBucket, kViewCount>& views) {
  // Filled aside and moved into views at the end, so views keeps its old content until then.
  std::array<ViewBucket, kViewCount> buckets;
  // Name id to the last album added under it; albums come in order, so one slot suffices.
  std::array<std::unordered_map<uint64_t, uint64_t>, kViewCount> last_album;
  std::unordered_map<std::string, uint64_t> name_ids;  // the same names recur on every track
  std::array<uint64_t, kViewCount> last_aid{};
  std::array<std::string, kViewCount> last_name;
  // The next album's tracks are looked up, and their tags fetched, while this one's are
  // read: in a large library each lookup and each entry is a cache miss, and misses
  // started together overlap.
  std::vector<const LibraryEntry*> tracks, next;
  auto look_up = [&](size_t k) {
    next.clear();
    if (k >= album_order.size()) return;
    for (uint64_t tid : albums.at(album_order[k]).track_ids) {
      // Ids without an entry are skipped, while an album missing from albums makes at() throw.
      if (const LibraryEntry* t = find_track(index, tid)) {
        __builtin_prefetch(&t->tags.date);
        __builtin_prefetch(&t->tags.genres);
        __builtin_prefetch(&t->tags.more);
        next.push_back(t);
      }
    }
  };
  look_up(0);
  for (size_t k = 0; k < album_order.size(); ++k) {
    const uint64_t aid = album_order[k];
    // The album looked up in the last round becomes the current one, and look_up clears and reuses
    // the other vector.
    tracks.swap(next);
    look_up(k + 1);
    for (const LibraryEntry* t : tracks) {
      for (size_t v = 0; v < kViewCount; ++v) {
        for_each_view_name(*t, v, [&](const std::string& name) {
          // The tracks of an album mostly repeat the name of the track before.
          if (aid == last_aid[v] && name == last_name[v]) return;
          last_aid[v] = aid;
          last_name[v] = name;
          auto known = name_ids.find(name);
          // Keyed by exact spelling: "ABBA" and "Abba" take two slots here but map to the same id.
          if (known == name_ids.end()) known = name_ids.emplace(name, name_id(name)).first;
          uint64_t nid = known->second;
          ViewEntry& entry = buckets[v].entries[nid];
          // Of several spellings under one id, the first met in album order names the entry.
          if (entry.name.empty()) entry.name = name;
          // try_emplace: emplace would make and drop a node for every name already met.
          auto [it, fresh] = last_album[v].try_emplace(nid, aid);
          // Catches what the check above lets through: names X, Y, X on one album reach this point
          // three times, and the second X finds the album already in its slot.
          if (fresh || it->second != aid) {
            it->second = aid;
            entry.album_ids.push_back(aid);
          }
        });
      }
    }
  }
  for (size_t v = 0; v < kViewCount; ++v) {
    ViewBucket& bucket = buckets[v];
    std::vector<std::pair<std::u16string, uint64_t>> keys;
    keys.reserve(bucket.entries.size());
    for (const auto& [nid, entry] : bucket.entries) keys.emplace_back(to_lower_wide(entry.name), nid);
    if (v == kViewYears) {
      // Years run backwards: "2021" comes before "1999".
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
      });
    } else {
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        int c = natural_compare(a.first, b.first);
        if (c != 0) return c < 0;
        // "Vol 1" and "Vol 01" compare equal but have different ids. The id settles such ties, as
        // std::sort promises no order for equal keys.
        return a.second < b.second;
      });
    }
    for (const auto& k : keys) bucket.order.push_back(k.second);
  }
  views = std::move(buckets);
}

}  // namespace library
