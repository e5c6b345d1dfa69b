/*
 * Keeps the settings that ContentDirectory answers depend on, together with a per-thread copy for
 * the request being served. Two switches are atomics, while the optional tags are a set guarded by
 * a mutex. begin_cds_request copies that set into the thread's state and folds it into bits, so
 * lookups during a request need no lock. A changed tag set therefore reaches a thread that already
 * has its state only at its next begin_cds_request.
 */
#include "server/upnp/content_directory_switches.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<bool> g_local_files{false};
std::atomic<bool> g_tag_views{true};
std::mutex optional_tags_mutex;
std::set<std::string> g_optional_tags{"composer"};

// The request's copy of the optional tags, and the same as bits.
void take_optional_tags(CdsThreadState& state) {
  state.optionalTags = optional_tags_snapshot();
  // The state is reused between requests, so old bits must go first. A key outside the table adds
  // 0 and is then found only in the set.
  state.optionalBits = 0;
  for (const std::string& key : state.optionalTags) state.optionalBits |= optional_tag_bit(key);
}

}  // namespace

CdsThreadState& cds_thread_state() {
  // The initialiser runs once per thread, so a lookup made before any begin_cds_request still sees
  // real settings.
  thread_local CdsThreadState state = [] {
    CdsThreadState s;
    take_optional_tags(s);
    return s;
  }();
  return state;
}

void begin_cds_request() {
  CdsThreadState& state = cds_thread_state();
  state.mediaUrlCount = 0;
  state.fileUrlCount = 0;
  take_optional_tags(state);
}

void set_local_files(bool on) { g_local_files.exchange(on); }
bool local_files_on() { return g_local_files.load(); }
void set_tag_views(bool on) { g_tag_views.exchange(on); }
bool tag_views_on() { return g_tag_views.load(); }

void set_optional_tags(const std::vector<std::string>& keys) {
  // Built before locking, and destroyed after the lock is released because it was declared first;
  // the mutex covers only the swap.
  std::set<std::string> fresh(keys.begin(), keys.end());
  std::lock_guard<std::mutex> lock(optional_tags_mutex);
  g_optional_tags.swap(fresh);
}

std::set<std::string> optional_tags_snapshot() {
  std::lock_guard<std::mutex> lock(optional_tags_mutex);
  return g_optional_tags;
}

std::set<std::string> optional_tags_copy() { return optional_tags_snapshot(); }

bool optional_tag_on(const std::string& key) { return cds_thread_state().optionalTags.count(key) != 0; }

uint32_t optional_tag_bit(std::string_view key) {
  const std::vector<OptionalTag>& table = optional_tag_table();
  // The bit is the table position: "composer" at 0 gives 1, "conductor" at 2 gives 4.
  for (size_t i = 0; i < table.size(); ++i)
    if (key == table[i].key) return 1u << i;
  return 0;
}

uint32_t optional_tag_bits() { return cds_thread_state().optionalBits; }

const std::vector<OptionalTag>& optional_tag_table() {
  // Inserting or moving an entry changes the bits of others, and a uint32_t has room for 32
  // entries.
  static const std::vector<OptionalTag> table = {
      {"composer", "Composer", "upnp:author role=\"Composer\" (the UPnP standard field)"},
      {"composerArtist", "Composer as an artist role",
       "upnp:artist role=\"Composer\" - how JPLAY counts composers"},
      {"conductor", "Conductor", "upnp:artist role=\"Conductor\""},
      {"orchestra", "Orchestra", "upnp:artist role=\"Orchestra\""},
      {"soloists", "Soloists", "upnp:artist role=\"Soloists\""},
      {"ensemble", "Ensemble", "upnp:artist role=\"Ensemble\""},
      {"choir", "Choir", "upnp:artist role=\"Choir\""},
      {"producer", "Producer", "upnp:producer"},
      {"publisher", "Label / Publisher", "dc:publisher"},
      {"engineer", "Engineer", "dc:contributor role=\"Engineer\""},
      {"involvedPeople", "Involved people", "dc:contributor"},
      {"work", "Work", "orvane:Work"},
      {"movement", "Movement number", "orvane:Movement"},
      {"movementName", "Movement name", "orvane:MovementName"},
      {"discSubtitle", "Disc subtitle", "orvane:DiscSubtitle"},
      {"style", "Style", "orvane:Style"},
      {"period", "Period", "orvane:Period"},
      {"instrument", "Instrument", "orvane:Instrument"},
      {"recordingDate", "Recording date", "orvane:RecordingDate"},
      {"recordingLocation", "Recording location", "orvane:RecordingLocation"},
  };
  return table;
}
