#pragma once

// Hands the enrichment settings step to the run sequence.
void install_enrich_hooks();
