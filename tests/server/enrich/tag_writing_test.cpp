// Tags written into FLAC, WAV and AIFF copies, checked with metaflac, flac and ffprobe;
// the refusals; and the use and write actions on an album's preview.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/fs/writable_file.h"
#include "server/enrich/flac_comments.h"
#include "server/enrich/id3_chunk.h"
#include "server/enrich/tag_writing.h"
#include "server/library/library_state.h"
#include "server/library/text_convert.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace enrich;
using testsupport::read_text;
using testsupport::write_text;

namespace {

std::string sh(const std::string& cmd) { return testsupport::command_output(cmd); }

// The empty artist must be left out by every writer, and disc 0 means that no disc number is
// written. The accented letter shows whether UTF-8 gets through.
FilledTags sample_tags() {
  return {"Caf\xc3\xa9 Song", "The Album", "1999-05-01", {"First", "", "Second"}, {"Band"}, {"Jazz", "Blues"},
          {"Writer"}, 3, 0};
}

// A 16-bit, 44.1 kHz FLAC of one second with a seek table, padding and a picture.
std::string make_flac(const testsupport::TempDir& dir, const std::string& name) {
  // Needs sox, flac, ffmpeg and metaflac. The commands are chained with &&, so the first one that
  // fails makes the check below fail. ENCODER_NOTE is a tag that the server does not fill in and
  // has to survive.
  const std::string path = dir.file(name);
  const std::string cmd = "cd '" + dir.path.string() + "' && sox -n -r 44100 -b 16 -c 2 t.wav synth 1 sine 440 && "
                          "flac -s -f --padding=4096 -T ENCODER_NOTE=kept t.wav -o '" + name + "' && "
                          "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=blue:s=8x8 -frames:v 1 p.png && "
                          "metaflac --import-picture-from=p.png '" + name + "' && rm t.wav p.png";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return path;
}

// Hashes the decoded samples and not the file, so two files with different metadata but the same
// audio give the same sum.
std::string audio_md5(const std::string& path) {
  return sh("flac -s -d -c --force-raw-format --endian=little --sign=signed '" + path + "' | md5sum");
}

TEST(FlacComments, KeepsBlocksAndAudioAndAddsTheTags) {
  testsupport::TempDir dir;
  const std::string src = make_flac(dir, "a.flac");
  const std::string before = audio_md5(src);
  const std::string copy = dir.file("a.flac.copy");
  std::string reason;
  ASSERT_TRUE(rewrite_flac_comments(src, copy, sample_tags(), reason)) << reason;
  // flac -t decodes the whole copy, so a frame damaged in copying would show here.
  EXPECT_EQ(std::system(("flac -s -t '" + copy + "'").c_str()), 0);
  EXPECT_EQ(audio_md5(copy), before);
  EXPECT_EQ(sh("metaflac --show-md5sum '" + copy + "'"), sh("metaflac --show-md5sum '" + src + "'"));
  const std::string tags = sh("metaflac --export-tags-to=- '" + copy + "'");
  // Tags already in the file come first, then the new ones in a fixed order. A field with several
  // values gets one line for each, the empty artist is left out, and there is no disc number line.
  EXPECT_EQ(tags,
            "ENCODER_NOTE=kept\nTITLE=Caf\xc3\xa9 Song\nALBUM=The Album\nARTIST=First\nARTIST=Second\n"
            "ALBUMARTIST=Band\nTRACKNUMBER=3\nDATE=1999-05-01\nGENRE=Jazz\nGENRE=Blues\nCOMPOSER=Writer\n");
  const std::string list = sh("metaflac --list '" + copy + "' | grep -E '^  type:|^  length:|vendor string'");
  EXPECT_NE(list.find("type: 0 (STREAMINFO)"), std::string::npos) << list;
  // A missing first name gives npos, the largest value, so the comparison fails for it. The checks
  // below show the comment block after the other kept blocks and right before the padding in their
  // order.
  const auto order = [&](const char* a, const char* b) { return list.find(a) < list.find(b); };
  EXPECT_TRUE(order("(SEEKTABLE)", "(PICTURE)")) << list;
  EXPECT_TRUE(order("(PICTURE)", "(VORBIS_COMMENT)")) << list;
  EXPECT_TRUE(order("(VORBIS_COMMENT)", "(PADDING)")) << list;
  // make_flac asked for 4096 bytes of padding, so 8192 shows that the copy gets padding of its
  // own.
  EXPECT_NE(list.find("length: 8192"), std::string::npos) << list;
  // The vendor string of an existing comment block is kept; the next test shows the server's own
  // name where there was no block.
  EXPECT_NE(list.find("vendor string: reference libFLAC"), std::string::npos) << list;
  EXPECT_EQ(read_text(src).size() > 0, true);
}

TEST(FlacComments, WithoutACommentBlockAndWhenDamaged) {
  testsupport::TempDir dir;
  const std::string src = make_flac(dir, "b.flac");
  // Takes the comment block out altogether, so the rewrite has to make one.
  ASSERT_EQ(std::system(("metaflac --remove --block-type=VORBIS_COMMENT --dont-use-padding '" + src + "'").c_str()), 0);
  std::string reason;
  FilledTags t;
  t.title = "Only";
  ASSERT_TRUE(rewrite_flac_comments(src, dir.file("b.out"), t, reason)) << reason;
  EXPECT_NE(sh("metaflac --list --block-type=VORBIS_COMMENT '" + dir.file("b.out") + "'").find(
                "vendor string: Orvane Lumetra Media Server"),
            std::string::npos);
  EXPECT_EQ(sh("metaflac --export-tags-to=- '" + dir.file("b.out") + "'"), "TITLE=Only\n");

  // The third case announces a block of 0x22 = 34 bytes but only 10 follow. The fourth has one
  // complete block of 2 bytes without the last-block flag, and then the file ends. The explicit
  // lengths are needed because the strings contain zero bytes.
  struct Case {
    std::string bytes, reason;
  } cases[] = {
      {"RIFF....", "no fLaC header"},
      {"fLa", "no fLaC header"},
      {std::string("fLaC\x00\x00\x00\x22", 8) + std::string(10, 'x'), "metadata damaged"},
      {std::string("fLaC\x00\x00\x00\x02xy", 10), "metadata not readable"},  // no last block, nothing after
  };
  for (const auto& c : cases) {
    write_text(dir.file("bad.flac"), c.bytes);
    std::string why;
    EXPECT_FALSE(rewrite_flac_comments(dir.file("bad.flac"), dir.file("bad.out"), t, why));
    EXPECT_EQ(why, c.reason);
    // A refusal must leave the source as it was.
    EXPECT_EQ(read_text(dir.file("bad.flac")), c.bytes);
  }
}

TEST(Id3Chunk, FramesAndTheChunkInWavAndAiff) {
  FilledTags empty;
  // With nothing to write, the tag is the bare 10-byte ID3v2.4 header with a size of 0.
  EXPECT_EQ(build_id3v2_tag(empty), std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10));
  FilledTags two;
  two.artists = {"A", "", "B"};
  // Several values share one frame with a zero byte between them, and the empty one is skipped.
  // The frame's content is the encoding byte 3 for UTF-8 plus A, zero, B, which is 4 bytes; with
  // its 10-byte header that makes the tag size 14, or 0x0e. The text is split into pieces because
  // A and B would otherwise be read as part of the hex escapes.
  EXPECT_EQ(build_id3v2_tag(two), std::string("ID3\x04\x00\x00\x00\x00\x00\x0e", 10) +
                                      std::string("TPE1\x00\x00\x00\x04\x00\x00\x03" "A\x00" "B", 14));

  testsupport::TempDir dir;
  ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && sox -n -r 44100 -b 16 -c 2 w.wav synth 0.5 sine 300 && "
                         "sox -n -r 44100 -b 16 -c 2 a.aiff synth 0.5 sine 300").c_str()),
            0);
  for (bool aiff : {false, true}) {
    const std::string src = dir.file(aiff ? "a.aiff" : "w.wav");
    const std::string copy = src + ".copy";
    const std::string original = read_text(src);
    std::string reason;
    const std::string tag = build_id3v2_tag(sample_tags());
    ASSERT_TRUE(add_id3_chunk(src, copy, aiff, tag, reason)) << reason;
    const std::string out = read_text(copy);
    EXPECT_EQ(read_text(src), original);
    // Everything but the container size stays where it was.
    EXPECT_EQ(out.substr(0, 4), original.substr(0, 4));
    // Bytes 4 to 7 hold the container size, which has to grow with the new chunk, so the
    // comparison leaves them out.
    EXPECT_EQ(out.substr(8, original.size() - 8), original.substr(8));
    // Chunks start at even offsets, so an odd file gets one pad byte before the new chunk.
    size_t at = original.size() + (original.size() & 1);
    // The chunk's name is upper case in AIFF and lower case in WAV.
    EXPECT_EQ(out.substr(at, 4), aiff ? "ID3 " : "id3 ");
    EXPECT_EQ(out.substr(at + 8, tag.size()), tag);
    // The chunk is an 8-byte header, the tag, and a pad byte if the tag's size is odd.
    EXPECT_EQ(out.size(), at + 8 + tag.size() + (tag.size() & 1));
    const std::string probe = sh("ffprobe -v error -show_entries format_tags=title,album,artist,track -of "
                                 "default=nw=1 '" + copy + "'");
    EXPECT_NE(probe.find("TAG:title=Caf\xc3\xa9 Song"), std::string::npos) << probe;
    EXPECT_NE(probe.find("TAG:album=The Album"), std::string::npos) << probe;
    // Both files decode to the same samples, so the new chunk is not taken for audio.
    EXPECT_EQ(sh("sox '" + copy + "' -t raw - | md5sum"), sh("sox '" + src + "' -t raw - | md5sum"));

    // A file that has a chunk now is refused; so is one with bytes behind its container.
    std::string why;
    EXPECT_FALSE(add_id3_chunk(copy, copy + ".2", aiff, tag, why));
    EXPECT_EQ(why, "already has an ID3 chunk");
    // The container size in the header no longer reaches the end of this file, so a chunk added
    // there would lie outside the container.
    write_text(src + ".tail", original + "xx");
    EXPECT_FALSE(add_id3_chunk(src + ".tail", copy + ".3", aiff, tag, why));
    EXPECT_EQ(why, "the file's size doesn't match its header");
  }
  // An odd-sized WAV: a pad byte first, counted in the container size.
  std::string odd("RIFF\x27\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xac\x00\x00\x44\xac\x00\x00"
                  "\x01\x00\x08\x00" "data\x03\x00\x00\x00\x80\x81\x82", 47);
  write_text(dir.file("odd.wav"), odd);
  std::string reason;
  FilledTags t;
  t.title = "ab";  // frame of 13 bytes: an odd tag
  const std::string tag = build_id3v2_tag(t);
  // The header's 10 bytes and the 13-byte frame make 23, so this tag needs a pad byte at its end
  // as well.
  ASSERT_EQ(tag.size() & 1, 1u);
  ASSERT_TRUE(add_id3_chunk(dir.file("odd.wav"), dir.file("odd.out"), false, tag, reason)) << reason;
  const std::string out = read_text(dir.file("odd.out"));
  // The WAV is 47 bytes long: the pad byte goes to offset 47, the chunk's name to 48 and its size
  // to 52.
  EXPECT_EQ(out[47], '\0');
  EXPECT_EQ(out.substr(48, 4), "id3 ");
  // The chunk's size is 23, without the pad byte after it.
  EXPECT_EQ(uint8_t(out[52]), tag.size());
  EXPECT_EQ(out.size(), 48 + 8 + tag.size() + 1);
  // The file is 48 + 8 + 23 + 1 = 80 bytes, so the container size is 72 and the two low bytes are
  // enough to read it.
  const uint32_t riff = uint8_t(out[4]) | (uint8_t(out[5]) << 8);
  EXPECT_EQ(riff, out.size() - 8);
  // Upper-case "ID3 " in a WAV is refused as well.
  std::string upper = odd.substr(0, 4) + std::string("\x30\x00\x00\x00", 4) + odd.substr(8) + std::string("\0ID3 \0\0\0\0", 9);
  write_text(dir.file("upper.wav"), upper);
  EXPECT_FALSE(add_id3_chunk(dir.file("upper.wav"), dir.file("upper.out"), false, tag, reason));
  EXPECT_EQ(reason, "already has an ID3 chunk");
}

// Describes a file the way the library would: CD format, with a title that the server filled in.
// Tests change the facts where the real file differs.
library::LibraryEntry entry_for(const std::string& path, uint32_t type) {
  library::LibraryEntry e;
  e.path = path;
  // The lowest bit is set so that the id can never be 0.
  e.id = std::hash<std::string>{}(path) | 1;
  e.parent_id = 7;
  e.name = fs::path(path).stem().string();
  // Drops the dot. The path must have an extension, because substr(1) throws on an empty string.
  e.extension = fs::path(path).extension().string().substr(1);
  e.audio_type = type;
  e.facts.sample_rate = 44100;
  e.facts.bits_per_sample = 16;
  e.facts.duration_seconds = 1;
  // Size and write time come from the disk, since write_tags_to_file compares them with the file
  // before it writes.
  platform::file_facts(path, e.file_size, e.last_write_time);
  e.tags.title = e.name;
  e.filled_fields = kFilledTitle;
  return e;
}

TEST(TagWriting, WhichFilesMayGetTags) {
  // No such file is needed: the first case passes, so the decision rests on the entry alone.
  library::LibraryEntry e = entry_for("/none.flac", library::kAudioFlac);
  struct Case {
    uint32_t type, rate, bits;
    uint16_t filled;
    const char* reason;
  } cases[] = {
      {library::kAudioFlac, 44100, 16, kFilledTitle, nullptr},
      {library::kAudioMp3, 44100, 16, kFilledTitle, "not WAV/FLAC/AIFF"},
      {library::kAudioWav, 96000, 16, kFilledTitle, "not CD format (16-bit/44.1 kHz)"},
      {library::kAudioAiff, 44100, 24, kFilledTitle, "not CD format (16-bit/44.1 kHz)"},
      {library::kAudioFlac, 44100, 16, 0, "the file has tags"},
  };
  // Each refused case differs from the first in one property. Filled flags of 0 mean that the tags
  // are the file's own, and those are not to be overwritten.
  for (const auto& c : cases) {
    e.audio_type = c.type;
    e.facts.sample_rate = c.rate;
    e.facts.bits_per_sample = static_cast<uint16_t>(c.bits);
    e.filled_fields = c.filled;
    std::string reason;
    EXPECT_EQ(can_write_tags(e, reason), c.reason == nullptr);
    if (c.reason) {
      EXPECT_EQ(reason, c.reason);
    }
  }
}

TEST(TagWriting, AFileThatChangedOrVanishedIsLeftAsItIs) {
  testsupport::TempDir dir;
  const std::string path = make_flac(dir, "c.flac");
  auto e = entry_for(path, library::kAudioFlac);
  TagWriteItem item{path, e.file_size, e.last_write_time, library::kAudioFlac, sample_tags()};
  std::string reason;
  // One byte more than on disk stands for a file that was changed after its preview.
  item.size += 1;
  EXPECT_FALSE(write_tags_to_file(item, reason));
  EXPECT_EQ(reason, "the file changed since the preview");
  // The right size is put back, so the next refusal comes from the missing file and not from the
  // size.
  item.size -= 1;
  item.path = dir.file("gone.flac");
  EXPECT_FALSE(write_tags_to_file(item, reason));
  EXPECT_EQ(reason, "file not found");
  EXPECT_FALSE(fs::exists(dir.file("gone.flac") + kTagCopySuffix));
  // A file that is no FLAC inside: refused, no copy left behind, the file untouched.
  write_text(dir.file("fake.flac"), "not a flac");
  auto fake = entry_for(dir.file("fake.flac"), library::kAudioFlac);
  // Size and time are right here, so the refusal comes from the file's content, after the check
  // for changes.
  TagWriteItem bad{fake.path, fake.file_size, fake.last_write_time, library::kAudioFlac, sample_tags()};
  EXPECT_FALSE(write_tags_to_file(bad, reason));
  EXPECT_EQ(reason, "no fLaC header");
  // The new version is written to a copy beside the file, and a failed write has to remove it.
  EXPECT_FALSE(fs::exists(fake.path + kTagCopySuffix));
  EXPECT_EQ(read_text(fake.path), "not a flac");
}

// Goes from a finished preview to tags in the files: two files in CD format that get them written,
// and a third in 96 kHz and 24 bits that only gets them in the server's own records.
TEST(TagWriting, UseAndWriteTakeThePreviewOver) {
  testsupport::TempDir dir;
  const std::string flac = make_flac(dir, "01 One.flac");
  ASSERT_EQ(std::system(("cd '" + dir.path.string() + "' && sox -n -r 44100 -b 16 -c 2 '02 Two.wav' synth 1 sine 500 && "
                         "sox -n -r 96000 -b 24 -c 2 '03 Three.wav' synth 1 sine 500").c_str()),
            0);
  const std::string flac_md5 = audio_md5(flac);
  auto index = std::make_shared<library::Index>();
  library::Album album;
  album.title = "Untitled";
  album.folder_path = dir.path.string();
  std::vector<library::LibraryEntry> tracks = {entry_for(flac, library::kAudioFlac),
                                               entry_for(dir.file("02 Two.wav"), library::kAudioWav),
                                               entry_for(dir.file("03 Three.wav"), library::kAudioWav)};
  // entry_for assumes CD format, so the facts of the third file are set to what sox made.
  tracks[2].facts.sample_rate = 96000;
  tracks[2].facts.bits_per_sample = 24;
  for (size_t i = 0; i < tracks.size(); ++i) {
    tracks[i].tags.track_number = static_cast<uint32_t>(i + 1);
    // Added with |= because entry_for has set the title's flag already.
    tracks[i].filled_fields |= kFilledTrack;
    album.track_ids.push_back(tracks[i].id);
    index->entries[tracks[i].id] = tracks[i];
  }
  index->albums[1] = album;
  index->album_order = {1};
  library::publish_snapshot(index);
  // The key is the lower-cased path of the first file, which sorts before the other two.
  const std::string key = wide_to_utf8(to_lower_wide(flac));
  {
    // The preview is put straight into the state, so no lookup is needed.
    std::lock_guard<std::mutex> lk(enrich_mutex());
    enrich_state() = EnrichState{};
    enrich_state().enrichPath = dir.file("enrich.dat");
    AlbumLookup& a = enrich_state().albumLookups[key];
    a.status = kStatusPreview;
    a.lengthsOk = true;
    for (size_t i = 0; i < tracks.size(); ++i) {
      FilledTags t = sample_tags();
      t.track = static_cast<uint32_t>(i + 1);
      if (i == 1) t.genres.clear();  // keeps what the library has
      a.preview[to_lower_wide(tracks[i].path)] = t;
    }
  }
  std::string message;
  // The call only starts the writing and answers at once; the files are written in the background.
  // The message counts two files, as the third is not in CD format.
  ASSERT_TRUE(use_filled_tags(key, true, message)) << message;
  EXPECT_EQ(message, "writing tags into 2 file(s)");
  std::string note;
  // Waits up to 6 s (300 times 20 ms) for the final note. The lock is given back before each
  // sleep, so the test doesn't hold it while the writing goes on.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard<std::mutex> lk(enrich_mutex());
      note = enrich_state().albumLookups[key].note;
    }
    if (note.rfind("tags written", 0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(note, "tags written into 2 of 2 file(s)");
  // The FLAC now has tags in place, and its samples are still the same.
  EXPECT_EQ(audio_md5(flac), flac_md5);
  EXPECT_NE(testsupport::command_output("metaflac --export-tags-to=- '" + flac + "'").find("TITLE=Caf"),
            std::string::npos);
  EXPECT_NE(testsupport::command_output("ffprobe -v error -show_entries format_tags=title -of default=nw=1 '" +
                                        dir.file("02 Two.wav") + "'").find("Caf"),
            std::string::npos);
  {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    // All three files have filled tags, also the one that could not be written.
    EXPECT_EQ(enrich_state().filledTags.size(), 3u);
    // Using a preview clears it, which is why the second use below finds nothing to take over.
    EXPECT_TRUE(enrich_state().albumLookups[key].preview.empty());
  }
  // The result is in the saved file too, not just in memory.
  EXPECT_NE(read_text(dir.file("enrich.dat")).find("tags written into 2 of 2 file(s)"), std::string::npos);
  EXPECT_FALSE(use_filled_tags(key, false, message));
  EXPECT_EQ(message, "nothing to use - look it up and choose a release first");
  EXPECT_FALSE(use_filled_tags("/no/such/album", false, message));
  EXPECT_EQ(message, "the album is no longer in the library");
  library::publish_snapshot(std::make_shared<library::Index>());
}

}  // namespace
