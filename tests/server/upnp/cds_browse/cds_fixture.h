#pragma once
#include <memory>
#include <string>
#include <vector>

#include "server/library/library_index.h"
#include "server/upnp/soap_dispatch.h"

// A small in-memory library for ContentDirectory tests:
//   /music                  (library folder)
//     Abbey/                cover.jpg; "Amber Road" by The Lanterns, 3 FLAC tracks, Rock, 1969
//     Various/              "Mixed" by Various Artists: "Rock & Roll <Live>" by Glovebox,
//                           "Été" by Élodie (MP3, no stream facts, embedded png)
//     Bach/                 "Mass" by Karajan: conductor Karajan, composer J. S. Bach
//   /more                   (second library folder, only when two_roots)
//     loose.wav             no album tags
struct CdsLibrary {
  std::shared_ptr<library::Index> index;
  uint64_t music = 0, abbey = 0, various = 0, bach = 0, more = 0;
  std::vector<uint64_t> abbeyTracks, variousTracks, bachTracks;
  uint64_t loose = 0;
  uint64_t abbeyAlbum = 0, variousAlbum = 0, bachAlbum = 0;
};

CdsLibrary make_cds_library(bool two_roots = false);
// Adds `count` tracks in one album under /big (a folder with that many children).
std::shared_ptr<library::Index> make_big_library(size_t albums, size_t tracks_per_album);
// Publishes the snapshot and resets the live switches to their start values.
void publish_cds_library(const std::shared_ptr<library::Index>& index);

inline const SoapContext kCdsContext{"http://192.168.1.5:9400", "192.168.1.77"};

struct CdsAnswer {
  std::string result;
  uint64_t returned = 0;
  uint64_t total = 0;
  std::vector<std::string> ids;      // object ids in order
  std::vector<std::string> parents;  // their parent ids
};
CdsAnswer parse_answer(const SoapOutArgs& out);
CdsAnswer browse(const std::string& id, const std::string& flag, uint32_t start = 0, uint32_t count = 0);
