#pragma once
#include <cstdint>
#include <string>

// The engine's pipeline without a device: a file or http URL is read, decoded and pulled
// through the sink as a device would, then checked (FLAC against its MD5 signature, the
// length of a resampled stream, DoP markers, an MP4 seek against the full decode). "jump"
// and "pack" test the Buffer2 history and the sample packing on synthetic data. Each
// result is a "selftest: " line on standard output; exit code 0 pass, 1 fail, 2 a target
// that cannot be used.

int engine_selftest_main(const std::string& target, int rate, int container, bool dop, int seek_ms);
int engine_selftest(const std::string& target, uint32_t rate, int container, bool dop, uint32_t seek_ms);

struct SelftestKind {
  char decoder = 0;  // 0: no decoder for the file type
  bool adts = false;
  const char* label = "?";
};
SelftestKind selftest_file_kind(const std::string& target);

int selftest_jump();
int selftest_pack();
