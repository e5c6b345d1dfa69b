#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Reading local media files by descriptor.
namespace platform {

enum class LocalOpenFailure { kNone, kNotFound, kAccessDenied, kNotRegular, kOther };

// Opens a regular file for reading; anything else (a FIFO, a folder, a device) is refused
// without blocking. Returns -1 with the reason and the error number; `size`, when given,
// receives the file's length.
int open_regular_file(const std::string& path, LocalOpenFailure& why, int& error, uint64_t* size = nullptr);
bool local_file_size(int fd, uint64_t& size);
// The real path of the file an open handle reads (links resolved as the open followed
// them); false when the system cannot tell.
bool local_file_real_path(int fd, std::string& out);
// 0, or the error number.
int local_file_seek(int fd, uint64_t offset);
// Bytes read, 0 at the end, -1 on an error (errno holds it).
long local_file_read(int fd, void* buffer, size_t capacity);
// One positioned read that leaves the file position alone: bytes read, 0 at the end, -1 on
// an error (errno holds it).
long local_file_read_at(int fd, uint64_t offset, void* buffer, size_t capacity);
void local_file_close(int fd);

}  // namespace platform
