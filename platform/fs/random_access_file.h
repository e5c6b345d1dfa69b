#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A file opened for positioned reads only. Other programs may still write, rename or
// delete it meanwhile; reads then see whatever bytes are there.
class RandomAccessFile {
 public:
  RandomAccessFile() = default;
  ~RandomAccessFile();
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;

  bool open(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  // Bytes read at offset: fewer than asked at the end of the file, -1 when the read
  // fails.
  int64_t read_at(uint64_t offset, void* buffer, size_t length) const;
  // The file's size now; -1 when it cannot be read.
  int64_t size() const;

 private:
  int fd_ = -1;
};

// Opens tried through RandomAccessFile by this process (checks that a walk reuses data).
uint64_t random_access_open_count();

}  // namespace platform
