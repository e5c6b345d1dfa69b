#include "renderer/web/setup_page.h"

#include <httplib.h>

namespace {
const char kPage[] = R"HTML(<!doctype html><html><body>Setup</body></html>)HTML";
}

std::string_view setup_page_html() { return {kPage, sizeof kPage - 1}; }

void serve_setup_page(httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(kPage, sizeof kPage - 1, "text/html; charset=utf-8");
}
