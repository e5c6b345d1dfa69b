#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The settings that change what ContentDirectory answers without a restart: res URLs as
// local file URLs, the tag views at the root, and the optional tags.

// State of the ContentDirectory request running on the calling thread.
struct CdsThreadState {
  std::set<std::string> optionalTags;  // copied at the start of each request
  uint32_t optionalBits = 0;           // the same as optional_tag_bit()s
  uint32_t mediaUrlCount = 0;          // "/media/" res URLs written
  uint32_t fileUrlCount = 0;           // "file:///" res URLs written
};

// The calling thread's state; made on first use with the current optional tags.
CdsThreadState& cds_thread_state();
// Resets the URL counters and takes a fresh copy of the optional tags.
void begin_cds_request();

void set_local_files(bool on);
bool local_files_on();
void set_tag_views(bool on);
bool tag_views_on();

// Replaces the switched-on optional tags; any key is held, listed or not.
void set_optional_tags(const std::vector<std::string>& keys);
std::set<std::string> optional_tags_snapshot();
std::set<std::string> optional_tags_copy();
// Whether the calling thread's copy holds the key; takes no lock.
bool optional_tag_on(const std::string& key);
// A tag's bit (by its place in optional_tag_table(); 0 for a key not there), and the
// calling thread's copy as those bits: a page asks twenty times per track.
uint32_t optional_tag_bit(std::string_view key);
uint32_t optional_tag_bits();

struct OptionalTag {
  const char* key;
  const char* label;
  const char* element;
};
// The 20 optional tags the setup page offers, in display order.
const std::vector<OptionalTag>& optional_tag_table();
