#include "renderer/web/setup_page.h"

#include <httplib.h>

// setup_page_html() is built from setup.html. Everything the page shows of the network
// (titles, names, log lines, update notes) goes in through textContent, never as markup.

void serve_setup_page(httplib::Response& res) {
  const std::string_view page = setup_page_html();
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
}
