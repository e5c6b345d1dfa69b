// Files written by real tools at test time, read back into the tags and facts the
// tools wrote; ffprobe is the independent judge of the stream facts.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <unistd.h>

#include "byte_builder.h"
#include "server/library/library_index.h"

using namespace tagtest;
using library::TrackTags;
using Vec = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

// This path goes into a shell command between single quotes, so it must not contain one.
std::string fixture_dir() { return std::string(ORVANE_BIN_DIR) + "/../fixtures/server-tags"; }
std::string fixture(const std::string& name) { return fixture_dir() + "/" + name; }

// Makes the whole fixture set once, before the first test of this program runs. A fatal failure in
// SetUp() keeps googletest from running the tests, so none of them meets a half-made directory.
class FixtureFiles : public testing::Environment {
 public:
  void SetUp() override {
    std::string cmd = "bash '" + std::string(ORVANE_SOURCE_DIR) +
                      "/tests/server/library/tags/make_fixtures.sh' '" + fixture_dir() + "'";
    // The command is printed on failure so that it can be repeated by hand.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // DSD files come from our own generator: the tools here cannot write them.
    Bytes dsf_tag = id3_tag(3, id3_frame(3, "TIT2", text(0, "Dsf Title")) + id3_frame(3, "TPE1", text(0, "Dee")));
    // Whole 4096-byte blocks, so the data size and the sample count tell the same length.
    write(fixture("gen.dsf"), dsf_file(2, 2822400, 4096 * 8 * 86));
    // Half a second per channel, 2822400 / 2 samples, which CodecsAndFigures expects back as 0.5.
    // This count does not fill its last block, so the data chunk is longer than the samples it
    // declares.
    write(fixture("tagged.dsf"), dsf_file(2, 2822400, 2822400 / 2, dsf_tag));
    Bytes dff_tag = id3_tag(4, id3_frame(4, "TIT2", text(3, "Dff Title")));
    // 705600 bytes are one second: 2822400 / 8 bytes for each of two channels. The ID3 chunk comes
    // after the sound data, so its title is found only by a reader that walks past the sound.
    write(fixture("gen.dff"), dff_file(2822400, 2, dff_chunk("DSD ", Bytes(705600, '\x69')), dff_chunk("ID3 ", dff_tag)));
  }
  // Other test processes may be reading the same file: a whole new file replaces it.
  static void write(const std::string& path, const Bytes& b) {
    // The process id keeps two writers from sharing a part file. It lies beside the target, so the
    // rename stays within one file system and replaces the old name in one step.
    const std::string part = path + ".part-" + std::to_string(::getpid());
    // The stream is a temporary that is destroyed at the end of this statement, so the data is
    // flushed and the file closed before the rename.
    std::ofstream(part, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
    fs::rename(part, path);
  }
};
// Registration happens while globals are initialised, ahead of the test run. Googletest takes
// ownership of the object, so nothing here deletes it.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new FixtureFiles);

// Drops the dot before the look-up. The name must have an extension, since substr(1) on an empty
// string throws.
uint32_t type_of(const std::string& name) {
  return library::audio_type_from_extension(fs::path(name).extension().string().substr(1));
}

// Goes through the path-based reader, unlike read_image(), which reads from memory. A missing
// fixture shows up as an exception from file_size(), not as ok == false.
ReadResult read_fixture(const std::string& name) {
  ReadResult r;
  std::string path = fixture(name);
  r.ok = library::read_audio_header(path, type_of(name), fs::file_size(path), r.facts, r.tags);
  return r;
}

// Returns the probe's key=value lines as a map; nw=1 leaves out the section wrappers, so stream
// and format entries arrive as one flat list. popen() starts a shell, so it succeeds even when
// ffprobe is not installed; the map is then simply empty, and the caller has to check for that.
std::map<std::string, std::string> ffprobe(const std::string& path) {
  std::string cmd = "ffprobe -v error -select_streams a:0 -show_entries "
                    "stream=sample_rate,channels,bits_per_sample,bits_per_raw_sample:format=duration "
                    "-of default=nw=1 '" + path + "'";
  std::map<std::string, std::string> out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    // Splits at the first '=', so a value may contain more of them. Lines without one are ignored.
    auto eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  ::pclose(p);
  return out;
}

// Compares rate, channels, duration and, where it means something, bit depth with what ffprobe
// reports for the same file. The ASSERTs leave the whole test, so a file that cannot be read or
// probed also ends the checks of those after it.
TEST(FixtureHeaders, AgreeWithFfprobe) {
  const struct {
    const char* file;
    bool dsd;
    bool lossy;
    // In seconds. The MP3 value is a little more than two frames of 1152 samples at 44.1 kHz,
    // about 52 ms.
    double duration_tolerance;
  } files[] = {
      {"src16.wav", false, false, 1e-3}, {"info.wav", false, false, 1e-3},
      {"rf64.wav", false, false, 1e-3},  {"tagged.flac", false, false, 1e-3},
      {"plain.aiff", false, false, 1e-3}, {"id3.aiff", false, false, 1e-3},
      {"alac.m4a", false, false, 0.03},  {"aac.m4a", false, true, 0.05},
      {"cbr_v23.mp3", false, true, 0.06}, {"vbr_v24.mp3", false, true, 0.06},
      {"mono_plain.mp3", false, true, 0.06}, {"id3tool.mp3", false, true, 0.06},
      {"gen.dsf", true, false, 1e-3},   {"gen.dff", true, false, 1e-3},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    ReadResult r = read_fixture(f.file);
    ASSERT_TRUE(r.ok);
    auto probe = ffprobe(fixture(f.file));
    // Indexing a missing key yields an empty string, on which stoul() below would throw, so an
    // empty probe result is stopped here.
    ASSERT_FALSE(probe["sample_rate"].empty());
    // For the DSD files this is 352800, and 352800 * 8 is the 2822400 their headers hold.
    uint32_t rate = static_cast<uint32_t>(std::stoul(probe["sample_rate"]));
    // ffprobe counts DSD in bytes of 8 one-bit samples.
    EXPECT_EQ(r.facts.sample_rate, f.dsd ? rate * 8 : rate);
    EXPECT_EQ(r.facts.channels, std::stoul(probe["channels"]));
    EXPECT_NEAR(r.facts.duration_seconds, std::stod(probe["duration"]), f.duration_tolerance);
    // DSD must read as one bit whatever the probe says. Lossy files are not compared, as they have
    // no stored sample width; the next test expects 0 for AAC.
    if (f.dsd) {
      EXPECT_EQ(r.facts.bits_per_sample, 1);
    } else if (!f.lossy) {
      // The raw figure wins when there is one; "N/A" and "0" both mean the probe has none, and the
      // plain figure is used.
      unsigned bits = std::stoul(probe["bits_per_raw_sample"] != "N/A" && probe["bits_per_raw_sample"] != "0"
                                     ? probe["bits_per_raw_sample"]
                                     : probe["bits_per_sample"]);
      EXPECT_EQ(r.facts.bits_per_sample, bits);
    }
  }
}

// Covers what the ffprobe comparison leaves out: codec names and byte rates. The DSD figure is
// 2822400 / 8 * 2 = 705600. Comparing 0.5 exactly is sound, because 1411200 / 2822400 has an exact
// binary value.
TEST(FixtureHeaders, CodecsAndFigures) {
  EXPECT_EQ(read_fixture("aac.m4a").facts.codec, "AAC");
  EXPECT_EQ(read_fixture("aac.m4a").facts.bits_per_sample, 0);
  EXPECT_EQ(read_fixture("alac.m4a").facts.codec, "ALAC");
  EXPECT_EQ(read_fixture("alac.m4a").facts.bits_per_sample, 24);
  EXPECT_EQ(read_fixture("tagged.flac").facts.codec, "");
  EXPECT_EQ(read_fixture("src16.wav").facts.bytes_per_second, 176400u);
  EXPECT_EQ(read_fixture("rf64.wav").facts.bytes_per_second, 576000u);
  EXPECT_EQ(read_fixture("gen.dsf").facts.bytes_per_second, 705600u);
  EXPECT_EQ(read_fixture("tagged.dsf").facts.duration_seconds, 0.5);
}

using Getter = std::function<std::string(const TrackTags&)>;
// The rarer tags are read through their box.
const TrackTags& part_of(const TrackTags& t, const TrackTags*) { return t; }
// The unnamed pointer only selects the overload by its type and is never dereferenced, so callers
// pass null. A TrackTags pointer picks the tags themselves, a MoreTags pointer the box.
const library::MoreTags& part_of(const TrackTags& t, const library::MoreTags*) { return t.more.get(); }
// S is deduced from the member pointer, so &TrackTags::title and &MoreTags::work go through the
// same helper and the table need not say where a field lives.
template <typename S>
Getter text_of(std::string S::*f) {
  return [f](const TrackTags& t) { return part_of(t, static_cast<const S*>(nullptr)).*f; };
}
// Joins the values with "|" so that one comparison checks their number, order and text. "Ann|Bob"
// means two artists, while "Rock; Pop" is a single genre that must not be split at the semicolon.
// An empty list gives an empty string.
template <typename S>
Getter list_of(Vec S::*f) {
  return [f](const TrackTags& t) {
    std::string s;
    for (const auto& v : part_of(t, static_cast<const S*>(nullptr)).*f) s += (s.empty() ? "" : "|") + v;
    return s;
  };
}
// Takes only uint32_t members of TrackTags itself; the number becomes decimal text to fit the
// table's want column.
Getter number_of(uint32_t TrackTags::*f) { return [f](const TrackTags& t) { return std::to_string(t.*f); }; }

// Each row names a file, a getter and the text it must yield. Whether the read succeeded is not
// checked separately: a failed read shows as wrong fields.
TEST(FixtureTags, EveryMappedFieldAsTheToolsWroteIt) {
  // The embedded picture must be as long as the cover file, so the expected length is taken from
  // disk.
  const auto jpeg_size = std::to_string(fs::file_size(fixture("cover.jpg")));
  const struct {
    const char* file;
    const char* field;
    Getter get;
    std::string want;
  } cases[] = {
      {"tagged.flac", "title", text_of(&TrackTags::title), "Flac Title"},
      {"tagged.flac", "album", text_of(&TrackTags::album), "Flac Album"},
      {"tagged.flac", "date", text_of(&TrackTags::date), "2001-05-02"},
      {"tagged.flac", "artists", list_of(&TrackTags::artists), "Ann|Bob"},
      {"tagged.flac", "album_artists", list_of(&TrackTags::album_artists), "The Band"},
      {"tagged.flac", "genres", list_of(&TrackTags::genres), "Rock; Pop"},
      {"tagged.flac", "composers", list_of(&TrackTags::composers), "Clara"},
      {"tagged.flac", "track", number_of(&TrackTags::track_number), "3"},
      {"tagged.flac", "disc", number_of(&TrackTags::disc_number), "2"},
      {"tagged.flac", "conductors", list_of(&library::MoreTags::conductors), "Dora"},
      {"tagged.flac", "orchestras", list_of(&library::MoreTags::orchestras), "City Orchestra"},
      {"tagged.flac", "soloists", list_of(&library::MoreTags::soloists), "Eve"},
      {"tagged.flac", "ensembles", list_of(&library::MoreTags::ensembles), "Quartet"},
      {"tagged.flac", "choirs", list_of(&library::MoreTags::choirs), "Choir X"},
      {"tagged.flac", "producers", list_of(&library::MoreTags::producers), "Pat"},
      {"tagged.flac", "engineers", list_of(&library::MoreTags::engineers), "Ed"},
      {"tagged.flac", "involved_people", list_of(&library::MoreTags::involved_people), "mix: Max"},
      {"tagged.flac", "instruments", list_of(&library::MoreTags::instruments), "cello"},
      {"tagged.flac", "work", text_of(&library::MoreTags::work), "Symphony 9"},
      {"tagged.flac", "movement", text_of(&library::MoreTags::movement), "2"},
      {"tagged.flac", "movement_name", text_of(&library::MoreTags::movement_name), "Scherzo"},
      {"tagged.flac", "disc_subtitle", text_of(&library::MoreTags::disc_subtitle), "Live"},
      {"tagged.flac", "style", text_of(&library::MoreTags::style), "Baroque"},
      {"tagged.flac", "period", text_of(&library::MoreTags::period), "Classical era"},
      {"tagged.flac", "record_label", text_of(&library::MoreTags::record_label), "Label Co"},
      {"tagged.flac", "publisher", text_of(&library::MoreTags::publisher), "Pub Co"},
      {"tagged.flac", "recording_date", text_of(&library::MoreTags::recording_date), "1999-01-01"},
      {"tagged.flac", "recording_location", text_of(&library::MoreTags::recording_location), "Vienna"},
      {"tagged.flac", "picture", text_of(&TrackTags::picture_extension), "jpg"},
      {"tagged.flac", "picture length", number_of(&TrackTags::picture_length), jpeg_size},
      {"cbr_v23.mp3", "title", text_of(&TrackTags::title), "Mp3 Title"},
      {"cbr_v23.mp3", "album", text_of(&TrackTags::album), "Mp3 Album"},
      {"cbr_v23.mp3", "artists", list_of(&TrackTags::artists), "Mia"},
      {"cbr_v23.mp3", "album_artists", list_of(&TrackTags::album_artists), "Mp3 Band"},
      {"cbr_v23.mp3", "genres", list_of(&TrackTags::genres), "Jazz"},
      {"cbr_v23.mp3", "composers", list_of(&TrackTags::composers), "Carl"},
      {"cbr_v23.mp3", "date", text_of(&TrackTags::date), "1998"},
      {"cbr_v23.mp3", "track", number_of(&TrackTags::track_number), "4"},
      {"cbr_v23.mp3", "disc", number_of(&TrackTags::disc_number), "1"},
      {"cbr_v23.mp3", "publisher", text_of(&library::MoreTags::publisher), "Pub3"},
      {"vbr_v24.mp3", "title", text_of(&TrackTags::title), "Vbr Title"},
      {"vbr_v24.mp3", "genres", list_of(&TrackTags::genres), "Rock"},
      {"id3tool.mp3", "title", text_of(&TrackTags::title), "Tool Title"},
      {"id3tool.mp3", "artists", list_of(&TrackTags::artists), "Tool Artist"},
      {"id3tool.mp3", "album", text_of(&TrackTags::album), "Tool Album"},
      {"id3tool.mp3", "date", text_of(&TrackTags::date), "1987"},
      {"id3tool.mp3", "track", number_of(&TrackTags::track_number), "7"},
      {"id3tool.mp3", "genres", list_of(&TrackTags::genres), "Rock"},
      {"aac.m4a", "title", text_of(&TrackTags::title), "M4a Title"},
      {"aac.m4a", "album", text_of(&TrackTags::album), "M4a Album"},
      {"aac.m4a", "artists", list_of(&TrackTags::artists), "Mo"},
      {"aac.m4a", "album_artists", list_of(&TrackTags::album_artists), "M4a Band"},
      {"aac.m4a", "composers", list_of(&TrackTags::composers), "Cid"},
      {"aac.m4a", "genres", list_of(&TrackTags::genres), "Funk"},
      {"aac.m4a", "date", text_of(&TrackTags::date), "2011"},
      {"aac.m4a", "track", number_of(&TrackTags::track_number), "5"},
      {"aac.m4a", "disc", number_of(&TrackTags::disc_number), "2"},
      {"aac.m4a", "picture", text_of(&TrackTags::picture_extension), "jpg"},
      {"aac.m4a", "picture length", number_of(&TrackTags::picture_length), jpeg_size},
      {"alac.m4a", "title", text_of(&TrackTags::title), "Alac Title"},
      {"alac.m4a", "track", number_of(&TrackTags::track_number), "1"},
      {"info.wav", "title", text_of(&TrackTags::title), "Wav Title"},
      {"info.wav", "artists", list_of(&TrackTags::artists), "Wes"},
      {"info.wav", "album", text_of(&TrackTags::album), "Wav Album"},
      {"info.wav", "genres", list_of(&TrackTags::genres), "Blues"},
      {"info.wav", "date", text_of(&TrackTags::date), "2003"},
      {"info.wav", "track", number_of(&TrackTags::track_number), "6"},
      {"id3.aiff", "title", text_of(&TrackTags::title), "Aiff Title"},
      {"id3.aiff", "artists", list_of(&TrackTags::artists), "Ada"},
      {"tagged.dsf", "title", text_of(&TrackTags::title), "Dsf Title"},
      {"tagged.dsf", "artists", list_of(&TrackTags::artists), "Dee"},
      {"gen.dff", "title", text_of(&TrackTags::title), "Dff Title"},
  };
  // Keeps the tags by file name, so each file is read once however many rows it has.
  std::map<std::string, TrackTags> read;
  for (const auto& c : cases) {
    if (!read.count(c.file)) read[c.file] = read_fixture(c.file).tags;
    EXPECT_EQ(c.get(read[c.file]), c.want) << c.file << " " << c.field;
  }
  // The recorded picture location holds the cover file's bytes.
  for (const char* file : {"tagged.flac", "aac.m4a"}) {
    // Both files have rows in the table above, so their tags are already in the map; for another
    // name, indexing would insert blank tags.
    const TrackTags& t = read[file];
    std::ifstream in(fixture(file), std::ios::binary);
    // Sized from the recorded length and filled from the recorded offset, which counts from the
    // start of the audio file. A short read leaves zero bytes at the end, and the comparison
    // fails.
    std::string bytes(t.picture_length, '\0');
    in.seekg(static_cast<std::streamoff>(t.picture_offset));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::ifstream cin(fixture("cover.jpg"), std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(cin)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, want) << file;
  }
}

}  // namespace
