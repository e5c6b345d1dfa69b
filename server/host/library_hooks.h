#pragma once

// Hands the library's developer checks and start-up steps to the program's entry, and
// the filled-in tags of album enrichment to the library.
void install_library_hooks();
