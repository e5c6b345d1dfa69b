// Browse and Search over HTTP on the running media server, as a control point sees them:
// every request on a new connection, beside the floor of such a request (a new
// connection and a GET of the device description), and beside minidlna serving the same
// folder when one is given. Rounds take turns between all of them so that the load of a
// shared machine falls on each alike; figures are min / median / max.
// Then the server is restarted from its cache several times, and the first Search after
// each start, sent the moment the description answers, is set beside the steady Search.
// The programs announce themselves: run this in a private network namespace
// (cds_http.sh does).
// Usage: bench_cds_http --server PATH --address A [--tracks N] [--folder N] [--rounds N]
//        [--restarts N] [--minidlna PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/server_process.h"
#include "shared/text/ascii.h"
#include "tests/support/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Used both as the address to connect to and as the Host header; --address replaces it before the
// first request is made.
std::string g_address = "127.0.0.1";

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A status of 0 means that no complete response head arrived, be it for a failed connection, a
// failed send or an early close. Callers compare with 200, so these cases count as a wrong answer
// or as not ready yet.
struct Reply {
  int status = 0;
  std::string body;
};

// One request on a new connection, read to the end of its body (Content-Length).
Reply request(int port, const std::string& text) {
  Reply r;
  int fd = benchsupport::connect_tcp(g_address.c_str(), port);
  if (fd < 0) return r;
  // A partial send is treated like a failed one. MSG_NOSIGNAL turns a connection closed by the
  // server into an error return instead of a SIGPIPE.
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return r;
  }
  std::string got;
  char buf[65536];
  // Stays npos until the blank line after the head has been seen, then holds the offset of the
  // first body byte.
  size_t head_end = std::string::npos;
  // Stays -1 when the head has no Content-Length; the loop then reads until the server closes the
  // connection.
  long long length = -1;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // Searches everything received so far, so a blank line split between two reads is still found.
    // Once the head is found this block is not entered again.
    if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
      // Header names may come in any case, so the search runs on a lower-case copy of the head.
      const std::string lower = ascii_lower(got.substr(0, head_end));
      const size_t cl = lower.find("\r\ncontent-length:");
      // 17 is the length of the searched text, line break and colon included; atoll skips the
      // blank before the number.
      if (cl != std::string::npos) length = std::atoll(lower.c_str() + cl + 17);
      // The status code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives
      // 200.
      r.status = std::atoi(got.c_str() + 9);
      head_end += 4;
    }
    // Stops at the last body byte without waiting for the server to close, so its closing does not
    // enter the time. With the body starting at 200 and a length of 1000, the loop ends at 1200
    // bytes.
    if (head_end != std::string::npos && length >= 0 && got.size() - head_end >= static_cast<size_t>(length)) break;
  }
  ::close(fd);
  if (head_end == std::string::npos) return {};
  r.body = got.substr(head_end);
  return r;
}

std::string get_text(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: " + g_address + "\r\nConnection: close\r\n\r\n";
}

// The names and values go into the XML as they are, so a caller must escape them first, as
// search_text does with its quotes. The body is built before the head because Content-Length needs
// its size.
std::string soap_text(const std::string& control, const std::string& action,
                      const std::vector<std::pair<std::string, std::string>>& args) {
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
  for (const auto& [k, v] : args) body += "<" + k + ">" + v + "</" + k + ">";
  body += "</u:" + action + "></s:Body></s:Envelope>";
  return "POST " + control + " HTTP/1.1\r\nHost: " + g_address +
         "\r\nConnection: close\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
         "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#" +
         action + "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string browse_text(const std::string& control, const std::string& id, long start, long count) {
  return soap_text(control, "Browse",
                   {{"ObjectID", id}, {"BrowseFlag", "BrowseDirectChildren"}, {"Filter", "*"},
                    {"StartingIndex", std::to_string(start)}, {"RequestedCount", std::to_string(count)},
                    {"SortCriteria", ""}});
}

// Once the XML is unescaped the criteria read dc:title contains "needle". At most 50 items are
// asked for, while TotalMatches still counts every match.
std::string search_text(const std::string& control, const std::string& term) {
  return soap_text(control, "Search",
                   {{"ContainerID", "0"}, {"SearchCriteria", "dc:title contains &quot;" + term + "&quot;"},
                    {"Filter", "*"}, {"StartingIndex", "0"}, {"RequestedCount", "50"}, {"SortCriteria", ""}});
}

// Returns -1 for a missing element, which cannot be mistaken for a count. The 2 added to the
// name's length covers the angle brackets, and atol stops at the closing tag.
long tag_number(const std::string& body, const std::string& name) {
  const size_t at = body.find("<" + name + ">");
  return at == std::string::npos ? -1 : std::atol(body.c_str() + at + name.size() + 2);
}

// The DIDL text of a Result, unescaped (servers differ in which characters they escape).
std::string didl_of(const std::string& body) {
  const size_t from = body.find("<Result>");
  const size_t to = body.find("</Result>");
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  std::string out;
  // Starts 8 characters on, past the opening Result tag. One level of escaping is removed and the
  // output is not scanned again: "&amp;lt;" becomes "&lt;", which is the DIDL's own escaping.
  for (size_t i = from + 8; i < to; ++i) {
    if (body[i] != '&') {
      out += body[i];
      continue;
    }
    static const std::pair<const char*, char> kEntities[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}};
    bool done = false;
    for (const auto& [name, c] : kEntities) {
      const size_t n = std::strlen(name);
      if (body.compare(i, n, name) == 0) {
        out += c;
        // The loop's own increment takes the last step past the entity.
        i += n - 1;
        done = true;
        break;
      }
    }
    // An entity outside the table, such as a numeric one, is kept as written: the ampersand here,
    // the rest by the following passes.
    if (!done) out += '&';
  }
  return out;
}

long items_in(const std::string& body) {
  const std::string didl = didl_of(body);
  long n = 0;
  // The blank after the name keeps out longer tag names that begin with "item". The increment
  // moves past the hit, so it is not found twice.
  for (size_t at = 0; (at = didl.find("<item ", at)) != std::string::npos; ++at) ++n;
  return n;
}

// The first container below `id` (up to depth + 1 levels down) with `want` children.
std::string find_container(int port, const std::string& control, const std::string& id, long want, int depth) {
  // Start 0 and count 0 ask for all children of the container in one answer.
  const std::string didl = didl_of(request(port, browse_text(control, id, 0, 0)).body);
  for (size_t at = 0; (at = didl.find("<container id=\"", at)) != std::string::npos;) {
    // 15 is the length of the searched text, so this lands on the id's first character. A
    // container is found only if id is its first attribute.
    at += 15;
    const std::string cid = didl.substr(at, didl.find('"', at) - at);
    const size_t end = didl.find('>', at);
    const size_t count_at = didl.find("childCount=\"", at);
    // A childCount beyond the end of this tag belongs to a later container, so this one has no
    // count and is passed over, its children included.
    if (count_at == std::string::npos || count_at > end) continue;
    // Matching by count rather than by name or id works for servers that lay out their trees
    // differently. The walk goes depth first, so a container's whole subtree is searched before
    // its next sibling, and the first container with the count wins.
    if (std::atol(didl.c_str() + count_at + 12) == want) return cid;
    if (depth > 0) {
      std::string found = find_container(port, control, cid, want, depth - 1);
      if (!found.empty()) return found;
    }
  }
  return {};
}

// `folder` tracks in one folder, the rest in albums of ten; one title in a hundred holds
// the search term.
void generate(const fs::path& music, long tracks, long folder) {
  for (long i = 0; i < tracks; ++i) {
    fs::path dir;
    long number = 0;
    std::string album;
    if (i < folder) {
      dir = music / "Big";
      album = "Big";
      number = i + 1;
    } else {
      // With a folder of 50000, track 50057 is the 58th outside it: a is 5, so it goes to Artist
      // 1/Album 5 as number 8.
      const long a = (i - folder) / 10;
      album = "Album " + std::to_string(a);
      dir = music / "Albums" / ("Artist " + std::to_string(a / 5)) / album;
      number = (i - folder) % 10 + 1;
    }
    // Tracks come in order and number 1 is the first of its directory, so each directory is made
    // once, before its first file.
    if (number == 1) fs::create_directories(dir);
    const std::string title = "Track " + std::to_string(i) + (i % 100 == 7 ? " Needle" : "");
    // The file holds only what flac_header returns for these tags. The ARTIST tag counts from the
    // first track of all and the directory from the first one outside the big folder, so their
    // artist numbers differ unless that folder is empty.
    std::ofstream(dir / (std::to_string(number) + " - Track.flac"), std::ios::binary)
        << benchsupport::flac_header({"TITLE=" + title, "ALBUM=" + album, "ARTIST=Artist " + std::to_string(i / 50),
                      "TRACKNUMBER=" + std::to_string(number), "DATE=2001"});
  }
}

// main fills the fields by position, so their order matters. The big field stays empty until
// find_container has succeeded, and pid stays -1 for a server that was not started.
struct Server {
  std::string label;
  int port = 0;
  std::string description;  // path of the device description
  std::string control;      // ContentDirectory control path
  std::string big;          // object id of the large folder
  pid_t pid = -1;
};

// Polls until `ready` holds or the deadline passes.
bool wait_until(const std::function<bool()>& ready, double seconds, int poll_ms = 200) {
  return testsupport::eventually(ready, static_cast<int>(seconds * 1000), poll_ms);
}

// Keeps all samples in order of arrival; median sorts a copy. Of 30 samples it takes the 16th
// smallest, and it gives 0 when there are none.
struct Figures {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  double median() const {
    std::vector<double> v = ms;
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::string text() const {
    // Without samples min_element would return the end iterator, which must not be dereferenced.
    if (ms.empty()) return "no answers";
    char b[96];
    std::snprintf(b, sizeof b, "%6.2f / %6.2f / %6.2f ms", *std::min_element(ms.begin(), ms.end()), median(),
                  *std::max_element(ms.begin(), ms.end()));
    return b;
  }
};

// One timed exchange; a wrong answer makes the run fail.
bool g_failed = false;
// The time covers connecting, sending and reading the whole body; the check runs after the clock
// has stopped. The time of a wrong answer is returned too, but g_failed keeps further rounds from
// starting and makes main return 1.
double timed(int port, const std::string& text, const std::function<bool(const Reply&)>& check, const char* what) {
  const auto t0 = Clock::now();
  const Reply r = request(port, text);
  const double ms = ms_since(t0);
  if (r.status != 200 || !check(r)) {
    std::printf("wrong answer to %s (status %d, %zu bytes)\n", what, r.status, r.body.size());
    g_failed = true;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, minidlna;
  long tracks = 100000, folder = 50000;
  int rounds = 30, restarts = 5;
  // Options are read in pairs. A last option without a value is ignored, and so is a pair with an
  // unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--server") program = argv[i + 1];
    else if (k == "--address") g_address = argv[i + 1];
    else if (k == "--tracks") tracks = std::atol(argv[i + 1]);
    else if (k == "--folder") folder = std::atol(argv[i + 1]);
    else if (k == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (k == "--restarts") restarts = std::atoi(argv[i + 1]);
    else if (k == "--minidlna") minidlna = argv[i + 1];
  }
  // With at least 200 tracks in the folder the page from the middle is full: for 200 it starts at
  // 100 and holds the last 100. A smaller folder would fail the check for 100 items.
  if (program.empty() || folder < 200 || tracks < folder) {
    std::fprintf(stderr, "usage: bench_cds_http --server PATH --address A [--tracks N] [--folder N (>= 200)] ...\n");
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows as it comes, also through a pipe
  char tmpl[] = "/tmp/cds-http-bench-XXXXXX";
  // mkdtemp writes the final name into tmpl, so the path may be taken from it only afterwards.
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const fs::path music = dir / "music";
  auto t0 = Clock::now();
  generate(music, tracks, folder);
  // Counts the i below tracks with i % 100 == 7. 107 tracks end at i = 106 and give 199 / 100 = 1;
  // 108 tracks include i = 107 and give 2.
  const long matches = (tracks + 92) / 100;  // titles i % 100 == 7
  std::printf("generated %ld tracks (one folder of %ld) in %.1f s\n", tracks, folder, ms_since(t0) / 1000);

  Server ours{"vestamar", benchsupport::free_port(), "/description.xml", "/ctl/ContentDirectory", "", -1};
  // The same data directory, music and port are used at each call, which is what lets the restarts
  // further down find the cache of the first scan.
  const auto start_ours = [&] { return benchsupport::start_media_server(program, dir, dir / "data", music, ours.port); };
  // The scan counts as finished when the search finds every needle title; a lower total means that
  // it is still running.
  const auto searched_all = [&](const Server& s) {
    const Reply r = request(s.port, search_text(s.control, "needle"));
    return r.status == 200 && tag_number(r.body, "TotalMatches") == matches;
  };
  ours.pid = start_ours();
  t0 = Clock::now();
  if (!wait_until([&] { return searched_all(ours); }, 900)) {
    std::printf("vestamar did not finish its scan (see %s)\n", dir.c_str());
    // The temporary directory is left in place on this path, so that what the message points to
    // can be looked at.
    testsupport::stop_program(ours.pid);
    return 1;
  }
  std::printf("vestamar scanned in %.1f s\n", ms_since(t0) / 1000);
  std::vector<Server*> servers{&ours};

  Server ref{"minidlna", benchsupport::free_port(), "/rootDesc.xml", "/ctl/ContentDir", "", -1};
  if (!minidlna.empty()) {
    // Has to exist before the start, as the configuration puts the database and log there and the
    // pid file goes there too.
    fs::create_directories(dir / "minidlna");
    // The A before the path limits minidlna to audio files, and inotify=no keeps it from watching
    // the folder. It is bound to an interface named v0, which the network namespace has to
    // provide.
    std::ofstream(dir / "minidlna.conf") << "media_dir=A," << music.string() << "\nport=" << ref.port
                                         << "\ndb_dir=" << (dir / "minidlna").string()
                                         << "\nlog_dir=" << (dir / "minidlna").string()
                                         << "\nfriendly_name=reference\ninotify=no\nnetwork_interface=v0\n";
    // With -d minidlna stays in the foreground, so the pid kept here is that of the server itself
    // and can be used to stop it.
    ref.pid = testsupport::spawn_program(
        {minidlna, "-f", (dir / "minidlna.conf").string(), "-P", (dir / "minidlna" / "pid").string(), "-d"}, {},
        (dir / "minidlna.out").string());
    t0 = Clock::now();
    if (ref.pid > 0 && wait_until([&] { return searched_all(ref); }, 1800)) {
      std::printf("minidlna scanned in %.1f s\n", ms_since(t0) / 1000);
      // Added only once its scan is complete. If it never answers, the run goes on without it, and
      // it is still stopped at the end.
      servers.push_back(&ref);
    } else {
      std::printf("minidlna did not answer the search: no minidlna figures\n");
    }
  }
  for (Server* s : servers) {
    s->big = find_container(s->port, s->control, "0", folder, 4);
    if (s->big.empty()) {
      std::printf("%s: no container of %ld children\n", s->label.c_str(), folder);
      // Only our own server's missing folder fails the run, and the rounds below are then not
      // started.
      if (s == &ours) g_failed = true;
    }
  }
  // A reference whose tree lacks the folder is left out rather than ending the run.
  servers.erase(std::remove_if(servers.begin(), servers.end(), [](const Server* s) { return s->big.empty(); }),
                servers.end());

  // Rounds: every server and every kind of request in turn, the order shifting per round.
  const long offsets[] = {0, folder / 2, folder - 100};
  // Samples by server label, then by kind of request.
  std::map<std::string, std::map<std::string, Figures>> got;
  std::vector<std::string> kinds = {"floor", "browse 0", "browse mid", "browse end", "search"};
  for (int r = 0; r < rounds && !g_failed; ++r) {
    for (size_t si = 0; si < servers.size(); ++si) {
      // The start shifts by one each round. With two servers, round 1 begins with the second;
      // among the kinds it begins with "browse 0" and ends with "floor".
      Server& s = *servers[(si + static_cast<size_t>(r)) % servers.size()];
      for (size_t ki = 0; ki < kinds.size(); ++ki) {
        const std::string& kind = kinds[(ki + static_cast<size_t>(r)) % kinds.size()];
        double ms = 0;
        if (kind == "floor") {
          ms = timed(s.port, get_text(s.description), [](const Reply& x) { return x.body.find("<device") != std::string::npos; },
                     "the description");
        } else if (kind == "search") {
          // TotalMatches must be the full count, while the page holds at most 50 items, or all
          // matches if there are fewer.
          ms = timed(s.port, search_text(s.control, "needle"),
                     [&](const Reply& x) { return tag_number(x.body, "TotalMatches") == matches && items_in(x.body) == std::min(50L, matches); },
                     "Search");
        } else {
          const long off = offsets[kind == "browse 0" ? 0 : kind == "browse mid" ? 1 : 2];
          ms = timed(s.port, browse_text(s.control, s.big, off, 100),
                     [&](const Reply& x) { return tag_number(x.body, "TotalMatches") == folder && items_in(x.body) == 100; },
                     "Browse");
        }
        got[s.label][kind].add(ms);
      }
    }
  }
  std::printf("\nround trips on a new connection each, %d alternating rounds (min / median / max):\n", rounds);
  for (Server* s : servers) {
    // A server that lacks a kind, as with no rounds at all, is skipped here, since f.at would
    // throw for the missing one.
    if (got[s->label].size() != kinds.size()) continue;
    const auto& f = got[s->label];
    // The floor's median is taken off each browse median below, which leaves the part that is not
    // connection and plain HTTP.
    const double floor = f.at("floor").median();
    std::printf("%s: connection + GET of the description (floor): %s\n", s->label.c_str(), f.at("floor").text().c_str());
    for (int i = 0; i < 3; ++i) {
      const std::string kind = i == 0 ? "browse 0" : i == 1 ? "browse mid" : "browse end";
      std::printf("%s: Browse 100 of %ld from %6ld: %s (median %.2f ms above the floor; target 0.5)\n",
                  s->label.c_str(), folder, offsets[i], f.at(kind).text().c_str(), f.at(kind).median() - floor);
    }
    std::printf("%s: Search 1 %% term (%ld of %ld tracks), page of 50: %s (target 5 ms)\n", s->label.c_str(), matches,
                tracks, f.at("search").text().c_str());
  }

  // Restarts from the cache: the first Search as soon as the server answers at all.
  Figures first, steady;
  for (int r = 0; r < restarts && !g_failed; ++r) {
    // The old process has to go first, because the new one takes over its port and data directory.
    testsupport::stop_program(ours.pid);
    ours.pid = start_ours();
    // Polls every 2 ms instead of the usual 200, so that little time passes between the server's
    // first answer and the Search that follows.
    if (ours.pid <= 0 ||
        !wait_until([&] { return request(ours.port, get_text(ours.description)).status == 200; }, 60, 2)) {
      std::printf("vestamar did not come back\n");
      g_failed = true;
      break;
    }
    // Only the total is checked. A server that answers before all titles are searchable gives a
    // lower one, and the run fails.
    first.add(timed(ours.port, search_text(ours.control, "needle"),
                    [&](const Reply& x) { return tag_number(x.body, "TotalMatches") == matches; }, "first Search"));
    Figures after;
    for (int i = 0; i < 5; ++i)
      after.add(timed(ours.port, search_text(ours.control, "needle"),
                      [&](const Reply& x) { return tag_number(x.body, "TotalMatches") == matches; }, "Search"));
    // Each restart adds one steady value, the median of its five searches, so first and steady
    // hold the same number of samples.
    steady.add(after.median());
  }
  if (restarts > 0) {
    std::printf("\nvestamar restarted from its cache %d times:\n", restarts);
    std::printf("first Search after the start:  %s\n", first.text().c_str());
    std::printf("steady Search after the start: %s\n", steady.text().c_str());
    // Prints 0 when there is no steady time to divide by.
    std::printf("first / steady: %.2fx (target at most 2)\n", steady.median() > 0 ? first.median() / steady.median() : 0.0);
  }

  testsupport::stop_program(ours.pid);
  testsupport::stop_program(ref.pid);
  // The 20 characters compared are the whole fixed prefix of the mkdtemp template, so the
  // recursive delete runs only on a directory of that name.
  if (std::strncmp(dir.c_str(), "/tmp/cds-http-bench-", 20) == 0) {
    std::error_code ec;
    // This overload reports errors through ec instead of throwing, so files that cannot be removed
    // do not change the exit code.
    fs::remove_all(dir, ec);
  }
  return g_failed ? 1 : 0;
}
