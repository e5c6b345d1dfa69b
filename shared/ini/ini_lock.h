#pragma once
#include <mutex>

// One lock per process around every read-modify-write of the program's ini file: a
// settings save, a new identity, an update-mode change and a DAC profile update each
// reload the file, change it and write it whole, and two of them must never interleave
// (the later one would drop the earlier change, and both write through one temporary).
std::mutex& ini_file_mutex();
