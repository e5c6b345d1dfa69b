#pragma once
#include <string_view>

namespace httplib {
struct Response;
}

// The setup page: renderer/web/setup.html, one HTML document with its style and script
// inline, built into the program.
std::string_view setup_page_html();
// GET "/", "/setup" and "/renderer/setup".
void serve_setup_page(httplib::Response& res);
