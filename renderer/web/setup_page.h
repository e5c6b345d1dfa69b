#pragma once
#include <string_view>

namespace httplib {
struct Response;
}

// The setup page: one HTML document with its style and script inline.
std::string_view setup_page_html();
// GET "/", "/setup" and "/renderer/setup".
void serve_setup_page(httplib::Response& res);
