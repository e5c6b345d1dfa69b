/*
 * Looks up an untagged album on MusicBrainz and turns a chosen release into a preview of tags. A
 * lookup first sends a disc layout computed from the track lengths, falls back to a search by
 * name, and stores the candidates; a single candidate is fetched at once, otherwise the choice is
 * left open for a later fetch job. Both jobs send their requests through one function that spaces
 * them out and pauses after a 503. XML answers become plain release structs, whose track lengths
 * are compared with the files. Results go into the shared enrichment state under its mutex and are
 * then saved.
 */
#include "server/enrich/musicbrainz.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "server/base/server_log.h"
#include "server/enrich/enrich_file.h"
#include "server/enrich/enrich_state.h"
#include "server/library/text_convert.h"
#include "server/upnp/media_streams.h"
#include "server/upnp/xml_reader.h"
#include "shared/log/process_log.h"

namespace enrich {
namespace {

constexpr const char* kCategory = "enrich";
constexpr const char* kSlowDownNow = "MusicBrainz asked to slow down (503) - no requests for 10 minutes";
constexpr const char* kSlowDownLater = "MusicBrainz asked to slow down (503) - try again in a few minutes";
constexpr const char* kGone = "the album is no longer in the library";

// Guards base_url; base() returns a copy, so the lock is not held while a request runs.
std::mutex base_mutex;
std::string base_url = "https://musicbrainz.org/ws/2/";

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
void sleep_for_ms(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t (*clock_now)() = steady_ms;
void (*clock_sleep)(int64_t) = sleep_for_ms;
// Touched only on the enrichment worker, which runs one job at a time.
bool have_last_request = false;
// Read only while have_last_request is true, so clearing that flag is enough to forget the last
// request.
int64_t last_request_ms = 0;
int64_t pause_until_ms = 0;

std::string base() {
  std::lock_guard<std::mutex> lk(base_mutex);
  return base_url;
}

// Leading blanks and a sign, then the leading digits; 0 without any.
int32_t number(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

bool is_success(int status) { return status >= 200 && status <= 299; }

std::string failure_text(const WebResponse& r) {
  return !r.error.empty() ? r.error : "MusicBrainz answered " + std::to_string(r.status);
}

void info(const std::string& text) {
  if (log_enabled() && log_info_on()) log_line(kLogInfo, kCategory, text);
}

// A length of 180000 ms fits a file of 182.5 s (2500 ms apart) but not one of 183.5 s. An unknown
// length, 0 on either side, counts as a mismatch.
bool within_slack(int32_t length_ms, double seconds) {
  return length_ms > 0 && seconds > 0 && std::fabs(length_ms - seconds * 1000.0) <= kLengthSlackMs;
}

// A disc layout is worked out only from 16-bit, 44.1 kHz stereo PCM. The duration must be known as
// well, or the next track would start at the same offset.
bool cd_format(const library::LibraryEntry& e) {
  const bool pcm = e.audio_type == library::kAudioWav || e.audio_type == library::kAudioFlac ||
                   e.audio_type == library::kAudioAiff;
  return pcm && e.facts.sample_rate == 44100 && e.facts.bits_per_sample == 16 && e.facts.channels == 2 &&
         e.facts.duration_seconds > 0;
}

// The candidate's year takes the release's own date in full, which helps to tell reissues apart;
// the preview uses the year of first release instead.
ReleaseCandidate candidate_of(const MusicBrainzRelease& r, const char* how, int32_t tracks) {
  ReleaseCandidate c;
  c.id = r.id;
  c.title = r.title;
  c.artist = r.artist;
  c.year = r.date;
  c.country = r.country;
  c.label = r.label;
  c.how = how;
  c.tracks = tracks;
  c.barcode = r.barcode;
  return c;
}

}  // namespace

void set_musicbrainz_base(const std::string& url) {
  std::lock_guard<std::mutex> lk(base_mutex);
  // Requests append a relative path to the base, so a missing final slash is added here. An empty
  // address stays empty.
  base_url = url.empty() || url.back() == '/' ? url : url + "/";
}

void set_musicbrainz_clock_for_tests(int64_t (*now_ms)(), void (*sleep_ms)(int64_t)) {
  clock_now = now_ms ? now_ms : steady_ms;
  clock_sleep = sleep_ms ? sleep_ms : sleep_for_ms;
  have_last_request = false;
  pause_until_ms = 0;
}

// Both jobs must send their requests through here, since the spacing and the pause work only if
// this function sees each request. It blocks the calling thread while it waits.
WebResponse musicbrainz_get(const std::string& url) {
  WebResponse r;
  if (clock_now() < pause_until_ms) {
    r.error = kSlowDownLater;
    return r;
  }
  // Repeats the one-hour wait until it reports success, so there is no overall limit on how long a
  // job can stay here.
  while (!wait_for_no_media_streams(std::chrono::hours(1))) {
  }
  if (have_last_request) {
    // With the last request at 10000 ms and the clock at 10500, this sleeps 1500 ms. The wait for
    // streams comes first, so time spent there counts towards the spacing.
    const int64_t wait = last_request_ms + kMusicBrainzSpacingMs - clock_now();
    if (wait > 0) clock_sleep(wait);
  }
  have_last_request = true;
  // Taken before the request is sent, so the spacing runs from start to start and a failed request
  // counts too.
  last_request_ms = clock_now();
  r = web_get_follow(url, kMusicBrainzTimeoutMs, kMusicBrainzMaxBytes, {"Accept: application/xml"});
  info("MusicBrainz GET " + url + " -> " + (r.status ? std::to_string(r.status) : r.error));
  if (r.status == 503) {
    pause_until_ms = clock_now() + kMusicBrainzPauseSeconds * 1000LL;
    // A status of 0 makes the 503 look like a failed connection to the callers. lookup_album_job
    // then stops, rather than going on to its name search during the pause.
    r.status = 0;
    r.error = kSlowDownNow;
    if (log_enabled()) log_line(kLogWarn, kCategory, kSlowDownNow);
  }
  return r;
}

// Offsets are counted in CD sectors, 75 to the second, and the first track starts at 150. Tracks
// of 200 s and 180 s start at 150 and 15150 and end at 28650, which gives "1+2+28650+150+15150":
// first track, last track, end of disc, then the starts.
std::string disc_toc(const std::vector<library::LibraryEntry>& tracks) {
  if (tracks.empty() || tracks.size() > 99) return {};
  int64_t offset = 150;
  std::string offsets;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const auto& t = tracks[i];
    // One unsuitable track gives up the whole layout, because the later offsets build on its
    // length. The list must already be in track order, without gaps or repeats; a disc number of 0
    // or 1 is accepted.
    if (!cd_format(t) || t.tags.disc_number > 1 || t.tags.track_number != i + 1) return {};
    offsets += "+" + std::to_string(offset);
    offset += static_cast<int64_t>(std::nearbyint(t.facts.duration_seconds * 75.0));
  }
  return "1+" + std::to_string(tracks.size()) + "+" + std::to_string(offset) + offsets;
}

// Joins the credited names with the service's own join phrases: "A" with the phrase " & " followed
// by "B" reads "A & B". The name as credited wins over the artist's general name.
std::string artist_credit_text(const XmlElement* credit) {
  if (!credit) return {};
  std::string out;
  for (const XmlElement* nc : xml_children(*credit, "name-credit")) {
    std::string name = xml_child_text(*nc, "name");
    if (name.empty()) {
      if (const XmlElement* artist = xml_child(*nc, "artist")) name = xml_child_text(*artist, "name");
    }
    out += name;
    auto j = nc->attributes.find("joinphrase");
    if (j != nc->attributes.end()) out += j->second;
  }
  return out;
}

MusicBrainzRelease parse_release_xml(const XmlElement& e) {
  MusicBrainzRelease r;
  auto id = e.attributes.find("id");
  if (id != e.attributes.end()) r.id = id->second;
  r.title = xml_child_text(e, "title");
  r.artist = artist_credit_text(xml_child(e, "artist-credit"));
  r.date = xml_child_text(e, "date");
  std::string first;
  if (const XmlElement* group = xml_child(e, "release-group")) first = xml_child_text(*group, "first-release-date");
  // The first release of the group decides the year: a 2011 reissue of an album from "1973-03-01"
  // gets "1973". The release's own date is used when that one is missing or shorter than four
  // characters.
  r.year = first.size() >= 4 ? first.substr(0, 4) : r.date.size() >= 4 ? r.date.substr(0, 4) : std::string();
  r.country = xml_child_text(e, "country");
  if (const XmlElement* list = xml_child(e, "label-info-list"))
    if (const XmlElement* info = xml_child(*list, "label-info"))
      if (const XmlElement* label = xml_child(*info, "label")) r.label = xml_child_text(*label, "name");
  r.barcode = xml_child_text(e, "barcode");
  const XmlElement* media = xml_child(e, "medium-list");
  if (!media) return r;
  std::vector<const XmlElement*> mediums = xml_children(*media, "medium");
  r.mediumCount = static_cast<int>(mediums.size());
  // Tracks are collected in the order of the mediums' positions, because they are later paired
  // with the files by index. The stable sort keeps document order for equal positions.
  std::stable_sort(mediums.begin(), mediums.end(), [](const XmlElement* a, const XmlElement* b) {
    return number(xml_child_text(*a, "position")) < number(xml_child_text(*b, "position"));
  });
  for (const XmlElement* m : mediums) {
    const int32_t medium = number(xml_child_text(*m, "position"));
    const XmlElement* list = xml_child(*m, "track-list");
    if (!list) continue;
    for (const XmlElement* t : xml_children(*list, "track")) {
      const XmlElement* rec = xml_child(*t, "recording");
      ReleaseTrack tr;
      tr.title = xml_child_text(*t, "title");
      if (tr.title.empty() && rec) tr.title = xml_child_text(*rec, "title");
      tr.artist = artist_credit_text(xml_child(*t, "artist-credit"));
      if (tr.artist.empty() && rec) tr.artist = artist_credit_text(xml_child(*rec, "artist-credit"));
      std::string length = xml_child_text(*t, "length");
      // Title, artist and length each fall back to the recording separately. With neither length
      // present the result is 0, which lengths_agree rejects.
      if (length.empty() && rec) length = xml_child_text(*rec, "length");
      tr.lengthMs = number(length);
      tr.position = number(xml_child_text(*t, "position"));
      tr.medium = medium;
      if (rec) {
        // Composers are credited on the work and not on the recording, so the path goes from the
        // recording to its works and from there to their artist relations. These levels are
        // present only when the request asks for them, as fetch_release_job does.
        for (const XmlElement* rl : xml_children(*rec, "relation-list")) {
          auto type = rl->attributes.find("target-type");
          if (type == rl->attributes.end() || type->second != "work") continue;
          for (const XmlElement* rel : xml_children(*rl, "relation")) {
            const XmlElement* work = xml_child(*rel, "work");
            if (!work) continue;
            for (const XmlElement* wl : xml_children(*work, "relation-list")) {
              auto wt = wl->attributes.find("target-type");
              if (wt == wl->attributes.end() || wt->second != "artist") continue;
              for (const XmlElement* ar : xml_children(*wl, "relation")) {
                auto kind = ar->attributes.find("type");
                if (kind == ar->attributes.end() || kind->second != "composer") continue;
                const XmlElement* artist = xml_child(*ar, "artist");
                std::string name = artist ? xml_child_text(*artist, "name") : std::string();
                // Several works or relations can name the same composer, so a repeated name is
                // skipped and the first order kept.
                if (!name.empty() && std::find(tr.composers.begin(), tr.composers.end(), name) == tr.composers.end())
                  tr.composers.push_back(name);
              }
            }
          }
        }
      }
      r.tracks.push_back(std::move(tr));
    }
  }
  return r;
}

// Compares by index, so both lists must be in playing order. Two empty lists agree.
bool lengths_agree(const std::vector<ReleaseTrack>& tracks, const std::vector<library::LibraryEntry>& files) {
  if (tracks.size() != files.size()) return false;
  for (size_t i = 0; i < tracks.size(); ++i)
    if (!within_slack(tracks[i].lengthMs, files[i].facts.duration_seconds)) return false;
  return true;
}

// An album folder may hold one disc of a set: if the files fit disc 2 of three, only that disc's
// tracks are returned. Without such a fit the whole release is returned, so callers must still
// check the lengths, and a set kept in one folder can agree there.
std::vector<ReleaseTrack> select_release_tracks(const MusicBrainzRelease& release,
                                                const std::vector<library::LibraryEntry>& files) {
  for (int m = 1; m <= release.mediumCount; ++m) {
    std::vector<ReleaseTrack> on_medium;
    for (const auto& t : release.tracks)
      if (t.medium == m) on_medium.push_back(t);
    if (!on_medium.empty() && lengths_agree(on_medium, files)) return on_medium;
  }
  return release.tracks;
}

// Quotes and backslashes are escaped so that a title cannot end the quoted term early: Say "Hi"
// becomes "Say \"Hi\"".
std::string search_term_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Ends with either a failed status or a preview for use_filled_tags to apply. Differing lengths do
// not stop the preview; they are recorded in lengthsOk, which later keeps the tags from being
// written into files.
void fetch_release_job(const std::string& key, const std::string& release_id) {
  UntaggedAlbum album;
  std::shared_ptr<const library::Index> snapshot;
  if (!album_lookup_tracks(key, album, snapshot)) {
    set_album_status(key, kStatusFailed, kGone);
    return;
  }
  set_album_status(key, kStatusBusy, "fetching the chosen release");
  WebResponse r = musicbrainz_get(base() + "release/" + release_id +
                                  "?inc=recordings+artist-credits+labels+release-groups+recording-level-rels+"
                                  "work-rels+work-level-rels+artist-rels");
  if (!is_success(r.status)) {
    set_album_status(key, kStatusFailed, failure_text(r));
    return;
  }
  auto doc = xml_parse_document(r.body);
  const XmlElement* element = doc ? xml_child(*doc, "release") : nullptr;
  if (!element) {
    set_album_status(key, kStatusFailed, "MusicBrainz's answer could not be read");
    return;
  }
  const MusicBrainzRelease release = parse_release_xml(*element);
  const std::vector<ReleaseTrack> tracks = select_release_tracks(release, album.tracks);
  const bool ok = lengths_agree(tracks, album.tracks);
  // Taken only after the network work, so other users of the state do not wait for a request.
  // save_enrich_file() runs with it held and so must not lock it again.
  std::lock_guard<std::mutex> lk(enrich_mutex());
  AlbumLookup& a = enrich_state().albumLookups[key];
  a.chosen = release_id;
  a.lengthsOk = ok;
  a.preview.clear();
  // Files and tracks are paired by index up to the shorter list, so 12 files and 10 tracks leave
  // two files without a preview.
  for (size_t i = 0; i < album.tracks.size() && i < tracks.size(); ++i) {
    FilledTags t;
    t.title = tracks[i].title;
    t.album = release.title;
    t.date = release.year;
    if (!tracks[i].artist.empty()) t.artists = {tracks[i].artist};
    if (!release.artist.empty()) t.albumArtists = {release.artist};
    t.composers = tracks[i].composers;
    t.track = static_cast<uint32_t>(std::max(0, tracks[i].position));
    // The disc number is set only for a release of several mediums; 0 means none and is not
    // written as a tag. The clamp at 0 keeps a negative number from turning into a huge unsigned
    // one.
    t.disc = release.mediumCount >= 2 ? static_cast<uint32_t>(std::max(0, tracks[i].medium)) : 0;
    // The lower-cased path is the key under which tag_writing.cpp and untagged_list.cpp look up
    // the preview.
    a.preview[to_lower_wide(album.tracks[i].path)] = std::move(t);
  }
  a.status = kStatusPreview;
  a.note = ok ? "the release's tracks agree with the files"
              : "the release's track count or lengths differ from the files - check before using";
  save_enrich_file();
}

void lookup_album_job(const std::string& key) {
  UntaggedAlbum album;
  std::shared_ptr<const library::Index> snapshot;
  if (!album_lookup_tracks(key, album, snapshot)) {
    set_album_status(key, kStatusFailed, kGone);
    return;
  }
  set_album_status(key, kStatusBusy, "asking MusicBrainz");
  std::vector<ReleaseCandidate> found;
  const std::string toc = disc_toc(album.tracks);
  if (!toc.empty()) {
    WebResponse r = musicbrainz_get(base() + "discid/-?toc=" + toc +
                                    "&cdstubs=no&inc=recordings+artist-credits+labels+release-groups");
    // Without an answer the name search would fail too, so the job ends. An error status such as
    // 404 goes on to that search.
    if (r.status == 0) {
      set_album_status(key, kStatusFailed, r.error);
      return;
    }
    if (is_success(r.status)) {
      if (auto doc = xml_parse_document(r.body)) {
        std::vector<const XmlElement*> releases;
        xml_find_all(*doc, "release", releases);
        for (const XmlElement* e : releases) {
          if (found.size() >= kMaxDiscCandidates) break;
          MusicBrainzRelease rel = parse_release_xml(*e);
          // The answer to a layout query can include releases that fit only roughly, so those
          // whose lengths disagree with the files are dropped.
          if (!lengths_agree(select_release_tracks(rel, album.tracks), album.tracks)) continue;
          bool seen = std::any_of(found.begin(), found.end(), [&](const ReleaseCandidate& c) { return c.id == rel.id; });
          if (!seen) found.push_back(candidate_of(rel, "CD track layout", static_cast<int32_t>(album.tracks.size())));
        }
      }
    }
  }
  if (found.empty()) {
    std::string query = "release:" + search_term_quote(album.album.title);
    if (!album.album.artist.empty()) query += " AND artist:" + search_term_quote(album.album.artist);
    query += " AND tracks:" + std::to_string(album.tracks.size());
    WebResponse r = musicbrainz_get(base() + "release/?query=" + url_encode(query) + "&limit=10");
    if (!is_success(r.status)) {
      set_album_status(key, kStatusFailed, failure_text(r));
      return;
    }
    if (auto doc = xml_parse_document(r.body)) {
      std::vector<const XmlElement*> releases;
      xml_find_all(*doc, "release", releases);
      for (const XmlElement* e : releases) {
        auto score = e->attributes.find("score");
        // Results without a score, or scored below 80, are ignored. Lengths are not compared for
        // name matches, which is left to fetch_release_job.
        if (score == e->attributes.end() || number(score->second) < kMinSearchScore) continue;
        MusicBrainzRelease rel = parse_release_xml(*e);
        int32_t count = 0;
        if (const XmlElement* media = xml_child(*e, "medium-list")) {
          for (const XmlElement* m : xml_children(*media, "medium"))
            if (const XmlElement* list = xml_child(*m, "track-list")) {
              auto c = list->attributes.find("count");
              if (c != list->attributes.end()) count += number(c->second);
            }
          // The mediums' counts are added up, so discs of 10 and 12 tracks give 22; the list's
          // total is used when they give nothing.
          if (count == 0) count = number(xml_child_text(*media, "track-count"));
        }
        found.push_back(candidate_of(rel, "name", count));
      }
    }
  }
  const size_t n = found.size();
  // The count and the single id are taken now because the candidates are moved into the state
  // below.
  const std::string only = n == 1 ? found.front().id : std::string();
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    AlbumLookup& a = enrich_state().albumLookups[key];
    a.candidates = std::move(found);
    a.preview.clear();
    a.chosen.clear();
    a.status = n == 0 ? kStatusNotFound : kStatusChoose;
    a.note = n == 0 ? "nothing found on MusicBrainz" : std::to_string(n) + " release(s) found - choose one";
    save_enrich_file();
  }
  info("lookup " + album.album.folder_path + ": " + std::to_string(n) + " release(s)");
  // Must stay outside the block above: fetch_release_job locks the same mutex and would deadlock.
  // A single candidate needs no choice by the user.
  if (n == 1) fetch_release_job(key, only);
}

}  // namespace enrich
