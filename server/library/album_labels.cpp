/*
 * Tells copies of the same album apart by giving each a short label. label_album_copies groups
 * albums by title and artist, then tries three sources in turn: the format text when no other copy
 * has it, a folder name picked by copy_label and tidied by clean_copy_label, and last a number.
 * Later passes touch just the albums whose label is still empty or shared. The albums need their
 * format_label and folder_path filled in beforehand, since both are read here and neither is set.
 */
#include "server/library/album_labels.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "server/library/album_grouping.h"
#include "server/library/natural_order.h"
#include "server/library/text_convert.h"

namespace library {

namespace {

// Rate that DSD multiples count from: 5644800 / 44100 gives the 128 of "DSD128".
constexpr uint32_t kDsdBaseRate = 44100;

std::u16string lower(std::u16string text) { return lower_case_wide(text); }

struct GroupMember {
  Album* album;
  std::u16string path;
};

}  // namespace

// Bits of 1 mean a DSD stream and get the multiple. With 0 bits or no rate no numbers are added,
// so such a track shows its extension and codec alone.
std::string audio_format_label(const LibraryEntry& entry) {
  std::string text = entry.extension;
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  const AudioFacts& f = entry.facts;
  if (!f.codec.empty()) text += " " + f.codec;
  if (f.bits_per_sample == 1 && f.sample_rate != 0) {
    text += " DSD" + std::to_string(f.sample_rate / kDsdBaseRate);
  } else if (f.bits_per_sample > 1 && f.sample_rate != 0) {
    text += " " + std::to_string(f.bits_per_sample) + "/";
    // A whole number of kHz is written without a fraction: 192000 gives "192" and 176400 gives
    // "176.4".
    if (f.sample_rate % 1000 == 0) {
      text += std::to_string(f.sample_rate / 1000);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", f.sample_rate / 1000.0);
      text += buf;
    }
  }
  return text;
}

std::vector<std::u16string> split_path_components(const std::string& path) {
  std::vector<std::u16string> parts;
  std::u16string current;
  for (char16_t c : utf8_to_wide(path)) {
    if (c == u'\\' || c == u'/') {
      if (!current.empty()) parts.push_back(std::move(current));
      // A moved-from string has no promised content, so it is cleared before the next part is
      // gathered.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

std::string album_display_title(const Album& album) {
  if (album.label.empty()) return album.title;
  return album.title + " [" + album.label + "]";
}

// Removes the title first, then the artist from the front or the back. With title "blue" and
// artist "ann", "Ann - Blue (1994)" becomes "Ann 1994" and then "1994". A name made of nothing
// else comes back empty, which sends copy_label on to the next folder.
std::u16string clean_copy_label(const std::u16string& component, const std::u16string& lower_title,
                                const std::u16string& lower_artist) {
  std::u16string text;
  if (disc_folder_match(component, &text) == 0) text = component;
  if (!lower_title.empty()) {
    size_t p = lower(text).find(lower_title);
    if (p != std::u16string::npos) {
      text = trim_label_punct(trim_label_punct(text.substr(0, p)) + u" " +
                              trim_label_punct(text.substr(p + lower_title.size())));
    }
  }
  if (!lower_artist.empty()) {
    std::u16string low = lower(text);
    if (lower_artist.size() < text.size()) {
      if (low.compare(0, lower_artist.size(), lower_artist) == 0) {
        text = trim_label_punct(text.substr(lower_artist.size()));
      } else if (low.compare(low.size() - lower_artist.size(), lower_artist.size(), lower_artist) == 0) {
        text = trim_label_punct(text.substr(0, text.size() - lower_artist.size()));
      }
    } else if (low == lower_artist) {
      text.clear();
    }
  }
  int square = 0, round = 0;
  for (char16_t c : text) {
    if (c == u'[') ++square;
    else if (c == u']') --square;
    else if (c == u'(') ++round;
    else if (c == u')') --round;
  }
  // Trimming can take the closing bracket off the end, turning "1994 [Remaster]" into "1994
  // [Remaster", so an unclosed one is put back.
  if (round > 0) text += u')';
  if (square > 0) text += u']';
  return text;
}

std::u16string copy_label(const Album& album, const std::vector<const Album*>& group,
                          bool same_format_only, const std::u16string& lower_title,
                          const std::u16string& lower_artist) {
  std::vector<std::u16string> own = split_path_components(album.folder_path);
  std::vector<std::vector<std::u16string>> others;
  for (const Album* other : group) {
    if (other == &album) continue;
    if (same_format_only && other->format_label != album.format_label) continue;
    others.push_back(split_path_components(other->folder_path));
  }
  // Parts are compared at the same depth, from the root down, and the first that leaves a usable
  // label wins. With same_format_only a part must differ from all the compared copies; without it,
  // differing from one is enough. A path too short to have this part counts as differing.
  for (size_t i = 0; i < own.size(); ++i) {
    bool unique = true, differs = false;
    for (const auto& parts : others) {
      bool same = i < parts.size() && ascii_iequal(parts[i], own[i]);
      if (same) unique = false;
      else differs = true;
    }
    if (same_format_only ? !unique : !differs) continue;
    std::u16string label = clean_copy_label(own[i], lower_title, lower_artist);
    if (!label.empty()) return label;
  }
  return {};
}

void label_album_copies(std::unordered_map<uint64_t, Album>& albums) {
  // The separator keeps title "ab" with artist "c" apart from title "a" with artist "bc".
  constexpr char16_t kSep = 0x001F;
  // Each group is labelled on its own, so their order does not matter.
  std::unordered_map<std::u16string, std::vector<std::pair<uint64_t, Album*>>> copy_groups;
  copy_groups.reserve(albums.size());
  for (auto& [id, album] : albums) {
    // Old labels go first, as an album that has lost its other copies must end without one.
    album.label.clear();
    copy_groups[to_lower_wide(album.title) + kSep + to_lower_wide(album.artist)].emplace_back(id, &album);
  }
  for (auto& [key, members] : copy_groups) {
    if (members.size() < 2) continue;
    std::vector<std::pair<std::u16string, std::pair<uint64_t, Album*>>> sorted;
    for (auto& m : members) sorted.emplace_back(utf8_to_wide(m.second->folder_path), m);
    // Path order, with the id breaking ties, makes the numbers given at the end repeatable; the
    // order of the hash map would not.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
      int c = natural_compare(a.first, b.first);
      if (c != 0) return c < 0;
      return a.second.first < b.second.first;
    });
    std::vector<Album*> group;
    std::vector<const Album*> view;
    for (auto& s : sorted) {
      group.push_back(s.second.second);
      view.push_back(s.second.second);
    }
    const Album& first = *group.front();
    std::u16string lower_title = to_lower_wide(first.title);
    // The collective name is no artist to look for in folder names, so nothing is stripped for it.
    std::u16string lower_artist = first.artist == kVariousArtists ? u"" : to_lower_wide(first.artist);

    for (Album* a : group) {
      size_t same = std::count_if(group.begin(), group.end(),
                                  [&](const Album* b) { return b->format_label == a->format_label; });
      if (same == 1 && !a->format_label.empty()) {
        a->label = a->format_label;
      } else {
        a->label = wide_to_utf8(copy_label(*a, view, true, lower_title, lower_artist));
      }
    }
    // Indexes of the albums whose label is empty or equals another's, ignoring ASCII case. The
    // list is complete before the caller changes a label, so both sides of a clash are relabelled.
    auto unresolved = [&]() {
      std::vector<size_t> out;
      for (size_t i = 0; i < group.size(); ++i) {
        bool bad = group[i]->label.empty();
        for (size_t j = 0; j < group.size() && !bad; ++j) {
          if (j != i && ascii_iequal(utf8_to_wide(group[i]->label), utf8_to_wide(group[j]->label))) bad = true;
        }
        if (bad) out.push_back(i);
      }
      return out;
    };
    for (size_t i : unresolved()) {
      group[i]->label = wide_to_utf8(copy_label(*group[i], view, false, lower_title, lower_artist));
    }
    // The number is the place in the whole sorted group: if the third member alone is unresolved,
    // it becomes "copy 3".
    for (size_t i : unresolved()) group[i]->label = "copy " + std::to_string(i + 1);
  }
}

}  // namespace library
