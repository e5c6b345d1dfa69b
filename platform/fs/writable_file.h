#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A file written at given offsets, for copies that are built and then moved over the file
// they replace.
class WritableFile {
 public:
  WritableFile() = default;
  ~WritableFile();
  WritableFile(const WritableFile&) = delete;
  WritableFile& operator=(const WritableFile&) = delete;

  // Creates the file, replacing one that is there.
  bool create(const std::string& path);
  bool open_existing(const std::string& path);
  // Creates the file only when nothing is at the path yet.
  bool create_new(const std::string& path);
  // True only when every byte was written.
  bool write_at(uint64_t offset, const void* data, size_t size);
  bool sync();
  // False when the close reported an error (a full disk can show up only here).
  bool close();
  int last_error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Size and last-write time (100-ns units since 1601-01-01 UTC, as folder listings give it)
// of a regular file; false when it is missing or no regular file.
bool file_facts(const std::string& path, uint64_t& size, uint64_t& last_write_time);
// Copies a file whole, replacing `to`; 0 or the error number.
int copy_file_replacing(const std::string& from, const std::string& to);
// Gives `to` the owner, group and permission bits of `from`; false when either fails.
bool copy_owner_and_mode(const std::string& from, const std::string& to);
// The error number of the last failed call on this thread.
int last_system_error();

}  // namespace platform
