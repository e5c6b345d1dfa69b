#pragma once
#include <string>

// enrich.dat: the enrichment records as one UTF-8 text file, a record per line, fields
// split at TAB, every text escaped.
namespace enrich {

inline constexpr int kEnrichRevision = 3;

// Backslash, TAB, LF and CR as \\ \t \n \r.
std::string enrich_escape(const std::string& text);
// The reverse; a backslash before any other character gives that character, a lone
// backslash at the end stays.
std::string enrich_unescape(const std::string& text);
// The whole file as save_enrich_file writes it; callers hold enrich_mutex().
std::string enrich_file_text();
// Writes the file whole (temporary file, then replace); callers hold enrich_mutex().
void save_enrich_file();

}  // namespace enrich
