#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/fs/random_access_file.h"

namespace library {

// The one open track file the header and tag readers share. Every access is a
// positioned read.
class TrackFile {
 public:
  virtual ~TrackFile() = default;
  // Bytes read at offset (fewer at the end); -1 when the read fails.
  virtual int64_t read_some(uint64_t offset, void* buffer, size_t length) const = 0;
  // True only when exactly `length` bytes were read.
  bool read_at(uint64_t offset, void* buffer, size_t length) const {
    return read_some(offset, buffer, length) == static_cast<int64_t>(length);
  }
};

class DiskTrackFile : public TrackFile {
 public:
  bool open(const std::string& path) { return file_.open(path); }
  int64_t read_some(uint64_t offset, void* buffer, size_t length) const override {
    return file_.read_at(offset, buffer, length);
  }

 private:
  platform::RandomAccessFile file_;
};

// A file image held in memory (fuzzing, benchmarks, hand-built cases).
class MemoryTrackFile : public TrackFile {
 public:
  MemoryTrackFile(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}
  int64_t read_some(uint64_t offset, void* buffer, size_t length) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace library
