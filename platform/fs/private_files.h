#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Folders and files only this user (root, for the service) can reach: the update
// client's downloads and the updater's copy live in them.
namespace platform {

// Creates the folder with mode 0700, or takes an existing one after checking that it is a
// real folder (not a link), owned by this user, inside a parent that is neither a link nor
// writable by other users; its mode is then set to 0700 again. False with the error number
// (EEXIST for something else at the path, EPERM for a wrong owner or parent) otherwise.
bool make_private_directory(const std::string& path, int& error);

// Creates or empties a file for writing, never through a link, with mode 0700. -1 with the
// error number when it cannot.
int create_private_file(const std::string& path, int& error);
// Writes every byte; false with the error number.
bool write_all(int fd, const void* data, size_t size, int& error);
// Closes; false with the error number when the data could not be written out.
bool close_written_file(int fd, int& error);
// Deletes a file; true when it is gone (also when it was never there).
bool delete_file(const std::string& path);
// Copies a file over `to` (mode 0700), through a temporary name beside it; false with the
// error number.
bool copy_private_file(const std::string& from, const std::string& to, int& error);

}  // namespace platform
