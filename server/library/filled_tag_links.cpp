/*
 * Holds the one shared set of hooks, made on first use.
 */
#include "server/library/filled_tag_links.h"

namespace library {

FilledTagLinks& filled_tag_links() {
  static FilledTagLinks links;
  return links;
}

}  // namespace library
