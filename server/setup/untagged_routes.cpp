/*
 * Answers the untagged-albums page, its list and cover preview, and the POST actions that change
 * something. The handlers take form values from the request, pass them to enrich functions and
 * turn the returned bool and message into the reply. The POST handlers go through setup_guard
 * before they do anything else. install_untagged_routes stores a function pointer in the setup
 * site's links, and the routes come into being when that function is called with a router.
 */
#include "server/setup/untagged_routes.h"

#include <httplib.h>

#include "server/enrich/album_actions.h"
#include "server/enrich/tag_writing.h"
#include "server/enrich/untagged_list.h"
#include "server/setup/setup_content.h"
#include "server/setup/setup_site.h"
#include "shared/setup/setup_host_guard.h"
#include "shared/setup/setup_http.h"

namespace {

std::string reply(bool ok, const std::string& message) {
  return std::string("{\"ok\":") + bool_text(ok) + ",\"message\":" + quote_json(message) + "}";
}

// One offer id per line; empty lines dropped, nothing else trimmed.
std::vector<std::string> id_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= lets start reach text.size() after a final line break. For "7\n" the second pass starts
  // at 2, finds an empty piece, drops it and leaves the loop. A carriage return before the line
  // break stays part of the id.
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    std::string piece = text.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!piece.empty()) out.push_back(piece);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

void api_untagged(const httplib::Request&, httplib::Response& res) {
  send_json(res, enrich::untagged_albums_json(), 200);
}

void api_untagged_image(const httplib::Request& req, httplib::Response& res) {
  enrich::CoverImage image;
  std::string message;
  // On failure the message from enrich becomes the plain-text body of the 404.
  if (!enrich::untagged_cover_image(form_value(req, "album"), form_value(req, "src"), image, message)) {
    res.status = 404;
    res.set_content(message, "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  // The pixel size travels as a header, such as 600x400, because the body holds nothing but the
  // JPEG bytes.
  res.set_header("X-Image-Size", std::to_string(image.width) + "x" + std::to_string(image.height));
  res.set_content(std::move(image.jpeg), "image/jpeg");
}

void api_untagged_savecover(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard(req, res)) return;
  std::string message;
  bool ok = enrich::save_album_cover(form_value(req, "album"), form_value(req, "src"), message);
  setup_log_info("untagged albums: save cover from " + setup_client_address(req) + ": " + message);
  // The status is 200 even when the save failed, so the page has to read "ok" to learn the
  // outcome.
  send_json(res, reply(ok, message), 200);
}

void api_untagged_action(const httplib::Request& req, httplib::Response& res) {
  if (!setup_guard(req, res)) return;
  // matches[1] is the first group of the route pattern, the action word; matches[0] would be the
  // whole path.
  const std::string word = req.matches[1];
  const std::string album = form_value(req, "album");
  std::string message;
  bool ok = false;
  // The words here and in the route pattern must agree: a word that only the pattern knows would
  // fall through and answer ok false with an empty message. "use" and "write" differ only in the
  // flag passed on, and "apply" and "reject" work on offer ids instead of the album.
  if (word == "lookup") ok = enrich::queue_album_lookup(album, message);
  else if (word == "choose") ok = enrich::choose_release(album, form_value(req, "release"), message);
  else if (word == "use") ok = enrich::use_filled_tags(album, false, message);
  else if (word == "write") ok = enrich::use_filled_tags(album, true, message);
  else if (word == "discard") ok = enrich::discard_album_lookup(album, message);
  else if (word == "apply") ok = enrich::apply_local_offers(id_lines(form_value(req, "ids")), message);
  else if (word == "reject") ok = enrich::reject_local_offers(id_lines(form_value(req, "ids")), message);
  setup_log_info("untagged albums: " + word + " from " + setup_client_address(req) + ": " + message);
  send_json(res, reply(ok, message), 200);
}

void serve_untagged_page(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::string(untagged_page_html()), "text/html; charset=utf-8");
}

}  // namespace

void register_untagged_routes(SetupRoutes& routes) {
  routes.Get("/untagged", serve_untagged_page);
  routes.Get("/api/untagged", api_untagged);
  routes.Get("/api/untagged/image", api_untagged_image);
  routes.Post("/api/untagged/savecover", api_untagged_savecover);
  routes.Post("/api/untagged/(lookup|choose|use|write|discard|apply|reject)", api_untagged_action);
}

void install_untagged_routes() { setup_site_links().untagged_routes = register_untagged_routes; }
