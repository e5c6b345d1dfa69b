/*
 * Turns comments such as TITLE=one into the bytes of a FLAC file that has metadata but no audio,
 * and writes these or any other bytes below one temporary folder. Paths are relative to that
 * folder, and missing parent folders are made on the way.
 */
#pragma once
// Music folders of tiny but valid files, made in a temporary folder.
#include <filesystem>
#include <string>
#include <vector>

#include "tests/server/library/tags/byte_builder.h"
#include "tests/support/temp_dir.h"

namespace scantest {

// FLAC requires the stream info block to come first; the comment block carries the flag that ends
// the metadata.
inline std::string flac_bytes(const std::vector<std::string>& comments, uint32_t rate = 44100, int bits = 16) {
  using namespace tagtest;
  return Bytes("fLaC") + flac_block(0, flac_streaminfo(rate, 2, bits, rate), false) +
         flac_block(4, vorbis_block(comments), true);
}

class MusicTree {
 public:
  testsupport::TempDir dir;
  std::string root() const { return dir.path.string(); }
  std::string at(const std::string& rel) const { return (dir.path / rel).string(); }

  void file(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    testsupport::write_text(at(rel), bytes);
  }
  void flac(const std::string& rel, const std::vector<std::string>& comments = {}) {
    file(rel, flac_bytes(comments));
  }
  void folder(const std::string& rel) { std::filesystem::create_directories(at(rel)); }
};

}  // namespace scantest
