#pragma once
#include <string>
#include <vector>

#include "server/upnp/soap_dispatch.h"

// ContentDirectory Search: a class-only search is answered as a Browse of the matching
// view; "contains" and "=" terms are a case-insensitive match over albums, artists or
// tracks.

SoapOutArgs content_directory_search(const SoapArgMap& args, const SoapContext& ctx);

// The class filter and terms picked out of a criteria text. Matched by hand, without
// backtracking, so a long criteria costs linear time and no stack.
struct SearchCriteria {
  std::string classFilter;         // first upnp:class = / derivedfrom "..." value
  std::vector<std::string> terms;        // every "<property> contains \"...\"" value, \" and \\ undone
  std::vector<std::string> equalsTerms;  // every "<property> = \"...\"" value, the same way
};
SearchCriteria parse_search_criteria(const std::string& criteria);

// Makes the current snapshot's search texts now, so that the first Search after a library
// change does not wait for them.
void prepare_search_texts();

// True when any text, lower-cased, contains any of the (lower-cased) terms.
bool matches_any_term(const std::vector<std::string>& fields, const std::vector<std::u16string>& terms);
