#pragma once

namespace enrich {

// Hands the enrichment settings step to the run sequence.
void install_enrichment();

}  // namespace enrich
