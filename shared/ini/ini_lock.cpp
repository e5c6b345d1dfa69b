#include "shared/ini/ini_lock.h"

std::mutex& ini_file_mutex() {
  // Never destroyed: a detached thread may still hold it while the process exits.
  static std::mutex* m = new std::mutex;
  return *m;
}
