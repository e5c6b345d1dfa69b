#pragma once

namespace library {

// Hands the library's developer checks and start-up steps to the program's entry.
void install_library_hooks();

}  // namespace library
