#pragma once
#include <cstddef>

namespace platform {

// Pipe ends are plain descriptors; -1 is "none".
constexpr int kNoPipe = -1;

// One read; interrupted reads are retried. Returns the byte count, 0 at the end of
// the pipe, -1 on an error.
long pipe_read(int fd, void* buf, size_t size);
// Reads exactly size bytes; false at the end of the pipe or on an error.
bool pipe_read_all(int fd, void* buf, size_t size);
// Writes all bytes with as many partial writes as needed; false when a write fails or
// moves nothing (a vanished reader shows up here, never as a signal).
bool pipe_write_all(int fd, const void* buf, size_t size);
void pipe_close(int fd);

// The engine process's protocol channel: its standard input for requests and a private
// copy of its standard output for replies. Standard output itself then goes to the null
// device, so a stray print cannot corrupt the protocol, and standard error is made
// unbuffered. False when either standard handle is unusable.
bool take_stdio_channel(int& request_fd, int& reply_fd);

}  // namespace platform
