/*
 * Passes the whole command line to updater_main and returns its exit code.
 */
#include <string>
#include <vector>

#include "updater/updater.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return updater_main(args);
}
