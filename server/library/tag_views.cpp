#include "server/library/tag_views.h"

#include <algorithm>
#include <unordered_set>

#include "server/library/album_grouping.h"
#include "server/library/library_ids.h"
#include "server/library/natural_order.h"
#include "server/library/text_convert.h"

namespace library {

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
    case kViewConductors: return t.conductors;
    case kViewOrchestras: return t.orchestras;
    case kViewSoloists: return t.soloists;
    case kViewEnsembles: return t.ensembles;
    case kViewChoirs: return t.choirs;
    case kViewWorks:
      if (t.work.empty()) return {};
      return {t.work};
    default: return {};
  }
}

uint64_t name_id(const std::string& name) { return hash_wide(to_lower_wide(name)); }

void build_tag_views(const Index& index, const std::unordered_map<uint64_t, Album>& albums,
                     const std::vector<uint64_t>& album_order,
                     std::array<ViewBucket, kViewCount>& views) {
  for (size_t v = 0; v < kViewCount; ++v) {
    ViewBucket bucket;
    std::unordered_map<uint64_t, std::unordered_set<uint64_t>> seen;
    for (uint64_t aid : album_order) {
      const Album& album = albums.at(aid);
      for (uint64_t tid : album.track_ids) {
        const LibraryEntry* t = find_track(index, tid);
        if (!t) continue;
        for (const std::string& name : track_view_names(*t, v)) {
          uint64_t nid = name_id(name);
          ViewEntry& entry = bucket.entries[nid];
          if (entry.name.empty()) entry.name = name;
          if (seen[nid].insert(aid).second) entry.album_ids.push_back(aid);
        }
      }
    }
    std::vector<std::pair<std::u16string, uint64_t>> keys;
    keys.reserve(bucket.entries.size());
    for (const auto& [nid, entry] : bucket.entries) keys.emplace_back(to_lower_wide(entry.name), nid);
    if (v == kViewYears) {
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
      });
    } else {
      std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        int c = natural_compare(a.first, b.first);
        if (c != 0) return c < 0;
        return a.second < b.second;
      });
    }
    for (const auto& k : keys) bucket.order.push_back(k.second);
    views[v] = std::move(bucket);
  }
}

}  // namespace library
