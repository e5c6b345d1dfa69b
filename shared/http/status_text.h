#pragma once

// The reason phrase of an HTTP status the programs answer with; `unknown` for any other.
const char* http_status_text(int status, const char* unknown);
