#pragma once
#include <string>

// Cover file names as the library reads them: without regard to letter case. On a file
// system that keeps "cover.jpg" and "Cover.jpg" apart, a write of one replaces the others,
// so that the library never goes on serving an older picture under another case.
namespace enrich {

// True when `folder` holds a file named `name` in any letter case.
bool folder_has_file_any_case(const std::string& folder, const std::string& name);
// Removes every file of `folder` named `name` in another letter case than the one given.
void remove_other_case_variants(const std::string& folder, const std::string& name);

}  // namespace enrich
