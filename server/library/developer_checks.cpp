/*
 * Runs the album grouping on a text dump instead of real files and writes a report of the result.
 * album_test turns each usable line into a track entry, and build_folder_chain makes the folder
 * entries above it; both draw ids from the chain's one counter, so a track and a folder cannot
 * share an id. Once the dump is read to its end the index is grouped, and the albums are written
 * in album_order below a line of totals.
 */
#include "server/library/developer_checks.h"

#include <cstdlib>
#include <set>

#include "server/library/album_grouping.h"
#include "server/library/album_labels.h"
#include "server/library/text_convert.h"

namespace library {

namespace {

// A line holds path, album, album artists, artists, track number, title, sample rate and bits per
// sample; further fields are ignored.
constexpr size_t kDumpFields = 8;

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

size_t last_separator(const std::string& s) { return s.find_last_of("\\/"); }

// Keeps empty pieces, so n separators give n + 1 pieces and a blank tag does not shift the fields
// after it.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = line.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(line.substr(start));
      return out;
    }
    out.push_back(line.substr(start, p - start));
    start = p + 1;
  }
}

// Empty names are dropped: "A;;B;" gives A and B.
std::vector<std::string> split_names(const std::string& field) {
  std::vector<std::string> out;
  for (std::string& piece : split(field, ';')) {
    if (!piece.empty()) out.push_back(std::move(piece));
  }
  return out;
}

// Leading decimal digits, like atol but without its locale or overflow behaviour.
long leading_number(const std::string& s) {
  // "24 bit" reads as 24, and text that does not start with a number reads as 0.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Once v has twelve digits, further ones are read past but not added.
    if (v < 100000000000L) v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

// Cuts the path at each separator and at its end, so "/music/A" visits "/music" and then
// "/music/A", the first being the parent of the second. An empty path gives 0. chain.index must be
// set before the call.
uint64_t build_folder_chain(FolderChain& chain, const std::string& folder_path) {
  std::u16string path = utf8_to_wide(folder_path);
  uint64_t parent = 0;
  for (size_t end = 0; end <= path.size(); ++end) {
    if (end < path.size() && !is_separator(path[end])) continue;
    std::u16string prefix = path.substr(0, end);
    if (prefix.empty()) continue;  // a leading separator
    // Prefixes are matched by exact spelling. A folder that is already known just becomes the
    // parent for the next step.
    auto it = chain.folders.find(prefix);
    if (it != chain.folders.end()) {
      parent = it->second;
      continue;
    }
    LibraryEntry folder;
    folder.id = chain.next_id++;
    folder.parent_id = parent;
    folder.is_folder = 1;
    folder.path = wide_to_utf8(prefix);
    size_t sep = prefix.find_last_of(u"\\/");
    folder.name = wide_to_utf8(sep == std::u16string::npos ? prefix : prefix.substr(sep + 1));
    chain.folders.emplace(prefix, folder.id);
    parent = folder.id;
    chain.index->entries.emplace(folder.id, std::move(folder));
  }
  return parent;
}

int album_test(const std::string& dump_path, const std::string& report_path, std::FILE* out,
               std::FILE* err) {
  std::FILE* dump = std::fopen(dump_path.c_str(), "rb");
  if (!dump) {
    std::fprintf(err, "can't read %s\n", dump_path.c_str());
    return 2;
  }
  Index index;
  FolderChain chain;
  chain.index = &index;
  size_t tracks = 0;

  std::string line;
  auto take_line = [&]() {
    // The dump is opened in binary mode, so the carriage return of a CRLF line is still there and
    // would stick to the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> f = split(line, '\t');
    line.clear();
    // Lines with too few fields, and below those whose path names no folder, are passed over and
    // not counted as tracks.
    if (f.size() < kDumpFields) return;
    const std::string& path = f[0];
    size_t sep = last_separator(path);
    if (path.empty() || sep == std::string::npos) return;
    LibraryEntry e;
    e.id = chain.next_id++;
    e.parent_id = build_folder_chain(chain, path.substr(0, sep));
    e.path = path;
    // The name loses its extension and the extension is lower-cased before it is used to look up
    // the audio type.
    std::string file = path.substr(sep + 1);
    size_t dot = file.rfind('.');
    e.name = dot == std::string::npos ? file : file.substr(0, dot);
    if (dot != std::string::npos) {
      e.extension = file.substr(dot + 1);
      for (char& c : e.extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
    }
    e.audio_type = audio_type_from_extension(e.extension);
    e.tags.album = f[1];
    e.tags.album_artists = split_names(f[2]);
    e.tags.artists = split_names(f[3]);
    e.tags.track_number = static_cast<uint32_t>(leading_number(f[4]));
    e.tags.title = f[5];
    e.facts.sample_rate = static_cast<uint32_t>(leading_number(f[6]));
    e.facts.bits_per_sample = static_cast<uint16_t>(leading_number(f[7]));
    index.entries.emplace(e.id, std::move(e));
    ++tracks;
  };
  char buf[65536];
  size_t n;
  bool pending = false;
  while ((n = std::fread(buf, 1, sizeof buf, dump)) > 0) {
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        take_line();
        pending = false;
      } else {
        line += buf[i];
        pending = true;
      }
    }
  }
  // A last line without a newline is still waiting here.
  if (pending) take_line();
  std::fclose(dump);

  build_library_index(index);

  size_t labelled = 0, multi_folder = 0;
  std::string lines;
  for (uint64_t aid : index.album_order) {
    const Album& album = index.albums.at(aid);
    // The distinct folders that directly hold the tracks; two or more mean that the grouping
    // joined several folders into one album.
    std::set<uint64_t> parents;
    for (uint64_t tid : album.track_ids) parents.insert(index.entries.at(tid).parent_id);
    if (!album.label.empty()) ++labelled;
    if (parents.size() >= 2) ++multi_folder;
    lines += album_display_title(album) + "\t" + album.artist + "\t" +
             std::to_string(album.track_ids.size()) + " tracks";
    if (parents.size() >= 2) lines += ", " + std::to_string(parents.size()) + " disc folders";
    lines += "\t" + album.folder_path + "\n";
  }
  std::string head = "tracks " + std::to_string(tracks) + ", albums " + std::to_string(index.albums.size()) +
                     ", with a [label] " + std::to_string(labelled) + ", made of several disc folders " +
                     std::to_string(multi_folder) + "\n";
  if (std::FILE* report = std::fopen(report_path.c_str(), "wb")) {
    std::string text = head + "\n" + lines;
    std::fwrite(text.data(), 1, text.size(), report);
    std::fclose(report);
  }
  std::fputs(head.c_str(), out);
  return 0;
}

}  // namespace library
