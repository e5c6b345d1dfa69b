#pragma once

// Hands the ContentDirectory action table to the HTTP server's control route, the answer
// sizes of the SOAP dispatcher to the request statistics, and the live switches to the
// run sequence. Only the program's entry calls it.
void install_content_directory_hooks();
