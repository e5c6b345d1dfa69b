/*
 * Feeds the tag reader small audio files built in memory and checks the fields it reports. Most
 * tests list byte images as cases, each with a type number and a check, and hand them to run(),
 * which reads the image and passes the resulting tags to the check. The builders here wrap tag
 * data in just enough of a FLAC, MP3, MP4 or WAV file for the reader to reach it. Two themes
 * recur: which value survives when several sources name the same field, and how much is kept when
 * a length or an encoding is broken.
 */
#include <gtest/gtest.h>

#include <functional>

#include "byte_builder.h"
#include "server/library/id3_tags.h"
#include "server/library/tag_fields.h"
#include "server/library/tag_reader.h"

using namespace tagtest;
using library::TrackTags;
using Vec = std::vector<std::string>;

namespace {

// One table row. The image is a complete file, and the check makes its own EXPECT calls, so a row
// can test as many fields as it needs.
struct TagCase {
  const char* name;
  Bytes image;
  // Uses the numbering of audio_type_from_extension: 1 WAV, 2 FLAC, 3 AIFF, 4 DSF, 5 DSDIFF, 6
  // MP3, 7 M4A. It is passed along with the image, so a row whose number does not fit its bytes
  // tests the wrong reader.
  uint32_t type;
  std::function<void(const TrackTags&)> check;
};

void run(const TagCase& c) {
  // Adds the row's name to a failure message, since the failing line alone does not tell which
  // image was being read.
  SCOPED_TRACE(c.name);
  c.check(read_image(c.image, c.type).tags);
}

// STREAMINFO comes first, as FLAC requires, and is never marked as the last block. The mark goes
// to the final entry of `blocks`, so with an empty list no block would carry it. `front` lands
// ahead of the fLaC marker, which is how a file with an ID3 tag in front is made.
Bytes flac_with(const std::vector<std::pair<uint8_t, Bytes>>& blocks, const Bytes& front = {}) {
  Bytes f = front + "fLaC" + flac_block(0, flac_streaminfo(44100, 2, 16, 44100), false);
  for (size_t i = 0; i < blocks.size(); ++i)
    f += flac_block(blocks[i].first, blocks[i].second, i + 1 == blocks.size());
  // Zeros stand where the audio would be; the tag cases need no decodable frames.
  return f + Bytes(64, '\0');
}
// Block type 4 is the Vorbis comment block, here the last one in the file.
Bytes flac_comments(const Vec& comments) { return flac_with({{4, vorbis_block(comments)}}); }

// Lists gather distinct values, while single fields keep the first usable one: DISCNUMBER=0 counts
// as unset, so DISC=2 still fills it, but TRACK=5 cannot replace 12. In the overlong count case
// the block promises 1000 comments, holds one of 7 bytes and then a length of 99 with nothing
// behind it; reading stops there and the title already read stays.
TEST(VorbisComments, FieldRules) {
  const TagCase cases[] = {
      {"names ignore case, lists collapse", flac_comments({"artist=A", "ARTIST=A", "ARTIST=B"}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.artists, (Vec{"A", "B"})); }},
      {"track numbers", flac_comments({"TRACKNUMBER=03/12", "DISCNUMBER=0", "DISC=2"}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.track_number, 3u); EXPECT_EQ(t.disc_number, 2u); }},
      {"a set track number stays", flac_comments({"TRACKNUMBER=12", "TRACK=5"}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.track_number, 12u); }},
      {"first date wins", flac_comments({"DATE=2001", "YEAR=1999"}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.date, "2001"); }},
      {"genres stay as given", flac_comments({"GENRE=Rock; Pop", "GENRE=(17)"}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.genres, (Vec{"Rock; Pop", "(17)"})); }},
      {"no =, trimming, empty leaves room", flac_comments({"TITLE", "TITLE=", "TITLE= Song "}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Song"); }},
      // A track without the rarer tags holds none of their room, even when a file names
      // one of them with an empty value.
      {"no rarer tags, no room for them", flac_comments({"TITLE=Song", "ARTIST=A", "CONDUCTOR= ", "WORK="}), 2,
       [](const TrackTags& t) { EXPECT_FALSE(t.more.held()); }},
      {"alias names", flac_comments({"ALBUM ARTIST=X", "ALBUM_ARTIST=Y", "SOLOISTS=S", "WORK--NAME=W", "ORGANIZATION=O", "SETSUBTITLE=D", "MOVEMENT NAME=M", "INVOLVED PEOPLE=I"}), 2,
       [](const TrackTags& t) {
         // Both spellings feed one list, in the order of the comments.
         EXPECT_EQ(t.album_artists, (Vec{"X", "Y"}));
         EXPECT_EQ(t.more.get().soloists, Vec{"S"});
         EXPECT_EQ(t.more.get().work, "W");
         EXPECT_EQ(t.more.get().record_label, "O");
         EXPECT_EQ(t.more.get().disc_subtitle, "D");
         EXPECT_EQ(t.more.get().movement_name, "M");
         EXPECT_EQ(t.more.get().involved_people, Vec{"I"});
       }},
      {"trailing NULs do not make a second artist", flac_comments({"ARTIST=A", std::string("ARTIST=A\0", 9), std::string("TITLE=T\0\0", 9)}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.artists, Vec{"A"}); EXPECT_EQ(t.title, "T"); }},
      {"comment count past the block stops", flac_with({{4, le(0, 4) + le(1000, 4) + le(7, 4) + "TITLE=A" + le(99, 4)}}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "A"); }},
  };
  for (const auto& c : cases) run(c);
}

// Picture type 3 is the front cover and 0 is "other". A front cover replaces an earlier picture of
// another type and is not itself replaced by one, so the two orders of blocks both end with the
// front.
TEST(FlacTags, BlocksPicturesAndId3Merge) {
  Bytes big_vorbis = vorbis_block({"TITLE=Big"});
  // 0x400001 is one byte more than 4 MiB. The block still begins with a well-formed TITLE comment,
  // so an empty title shows that the size alone kept it from being read.
  big_vorbis.resize(0x400001, 'x');
  Bytes gif = Bytes("GIF89a") + Bytes(40, 'g');
  // Title and album compete with the Vorbis comments and must lose; the artist has no rival there
  // and must come through.
  Bytes id3 = id3_tag(3, id3_frame(3, "TIT2", text(0, "X")) + id3_frame(3, "TPE1", text(0, "Id3 Artist")) +
                             id3_frame(3, "TALB", text(0, "Id3 Album")));
  const TagCase cases[] = {
      {"picture other then front keeps the front", flac_with({{6, flac_picture(0, png_bytes())}, {6, flac_picture(3, jpeg_bytes())}}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.picture_extension, "jpg"); EXPECT_EQ(t.picture_length, 32u); }},
      {"front then other keeps the front", flac_with({{6, flac_picture(3, png_bytes())}, {6, flac_picture(0, jpeg_bytes())}}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.picture_extension, "png"); }},
      {"gif is not recorded", flac_with({{6, flac_picture(3, gif)}}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.picture_length, 0u); }},
      {"picture data past its block is skipped", flac_with({{6, flac_picture(3, jpeg_bytes()).substr(0, 40)}}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.picture_length, 0u); }},
      {"a vorbis block over 4 MiB is skipped, the next is read", flac_with({{4, big_vorbis}, {4, vorbis_block({"ARTIST=Next"})}}), 2,
       [](const TrackTags& t) { EXPECT_EQ(t.title, ""); EXPECT_EQ(t.artists, Vec{"Next"}); }},
      {"id3 in front fills only what the comments left", flac_with({{4, vorbis_block({"TITLE=Y", "ALBUM=Vorbis Album"})}}, id3), 2,
       [](const TrackTags& t) {
         EXPECT_EQ(t.title, "Y");
         EXPECT_EQ(t.album, "Vorbis Album");
         EXPECT_EQ(t.artists, Vec{"Id3 Artist"});
       }},
  };
  for (const auto& c : cases) run(c);
  // The picture offset points at the image bytes themselves.
  Bytes f = flac_with({{6, flac_picture(3, jpeg_bytes())}});
  TrackTags t = read_image(f, 2).tags;
  // The offset counts from the start of the file, not of the block. A slip in adding up the
  // headers would shift this slice away from the image.
  EXPECT_EQ(f.substr(t.picture_offset, t.picture_length), jpeg_bytes());
}

// FF FB 90 00 is an MPEG-1 Layer III header for 128 kbit/s at 44.1 kHz without padding, so a frame
// takes 144 * 128000 / 44100 = 417 bytes, rounded down. Two frames in a row put the second header
// exactly where the first one says it is. `tail` ends the file, the place where an ID3v1 tag
// belongs.
Bytes mp3_with(const Bytes& tag, const Bytes& tail = {}) {
  Bytes frame = Bytes("\xFF\xFB\x90\x00", 4);
  frame.resize(417, '\0');
  return tag + frame + frame + tail;
}
// `flags` is the flag byte of the tag header and applies to the whole tag; flags of a single frame
// go to id3_frame instead.
Bytes v23(const Bytes& frames, uint8_t flags = 0) { return mp3_with(id3_tag(3, frames, flags)); }
Bytes v24(const Bytes& frames, uint8_t flags = 0) { return mp3_with(id3_tag(4, frames, flags)); }

// The extended header's size differs by version. In v2.3 it leaves out its own four bytes, so size
// 6 is followed by 6 bytes; in v2.4 it counts them, so size 6 is followed by 2. Taking one rule
// for the other would start the frame walk at the wrong byte and lose the title.
TEST(Id3v2, FramesEncodingsAndFlags) {
  // The explicit length is needed: without it the literal would end at the NUL and the second
  // artist would never reach the tag. The same holds for the other strings here with NULs inside.
  Bytes tpe1_nul = text(0, std::string("A\0B", 3));
  // The first value is big-endian behind FE FF and ends with a two-byte zero; the second brings
  // its own FF FE and is little-endian. Carrying the first mark over would garble the Y.
  Bytes utf16_two = text(1, Bytes("\xFE\xFF\x00X\x00\x00\xFF\xFE" "Y\x00", 10));
  // Four bytes stand before the encoding byte. If they were not skipped, the first zero would pass
  // for the encoding and the rest would run into the title.
  Bytes dli = be(3, 4) + text(0, "Dli");
  // Unsynchronisation puts a 00 behind FF. Taking it out leaves FF E9, which is Latin-1 for the
  // two letters the case expects.
  Bytes unsync_title = text(0, Bytes("\xFF\x00\xE9", 3));
  Bytes apic0 = Bytes(1, '\0') + "image/png" + '\0' + '\0' + "d" + '\0' + png_bytes();
  Bytes apic3 = Bytes(1, '\0') + "image/jpeg" + '\0' + '\3' + '\0' + jpeg_bytes();
  // In UTF-16 the description ends with two zero bytes on a unit boundary. A search for a single
  // zero would stop inside the "a" and start the image two bytes too early.
  Bytes apic16 = Bytes(1, '\1') + "image/jpeg" + '\0' + '\3' + Bytes("\xFF\xFE" "a\0\0\0", 6) + jpeg_bytes();
  // In the v2.3 unsynchronised tag the frame size 3 counts the bytes after decoding (00 FF E9),
  // although 4 are stored, so the tag has to be decoded before its frames are walked. A picture in
  // such a tag is not recorded. In the genre case "(17)" and "17" both become Rock and collapse,
  // "(80)" stays text because it lies past the range 0 to 79, and "(17" stays for want of its
  // bracket. In the broken UTF-16 case the lone surrogate turns into U+FFFD and the odd last byte
  // is dropped.
  const TagCase cases[] = {
      {"v2.4 NUL-separated artists", v24(id3_frame(4, "TPE1", tpe1_nul)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.artists, (Vec{"A", "B"})); }},
      {"v2.3 slash is not split", v23(id3_frame(3, "TPE1", text(0, "A/B"))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.artists, Vec{"A/B"}); }},
      {"utf-16 marks switch byte order per value", v23(id3_frame(3, "TPE1", utf16_two)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.artists, (Vec{"X", "Y"})); }},
      {"utf-16 without mark reads little-endian", v23(id3_frame(3, "TIT2", text(1, Bytes("C\0a\0f\0\xE9\0", 8)))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Caf\xC3\xA9"); }},
      {"utf-16BE and utf-8 encodings", v24(id3_frame(4, "TIT2", text(2, Bytes("\0T\0i", 4))) + id3_frame(4, "TALB", text(3, "\xC3\xA9t\xC3\xA9"))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Ti"); EXPECT_EQ(t.album, "\xC3\xA9t\xC3\xA9"); }},
      {"latin-1", v23(id3_frame(3, "TIT2", text(0, "Caf\xE9"))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Caf\xC3\xA9"); }},
      {"broken utf-16 (odd length, lone surrogate)", v23(id3_frame(3, "TIT2", text(1, Bytes("\xFF\xFE\x00\xD8Z", 5)))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "\xEF\xBF\xBD"); }},
      {"v2.4 data length indicator skipped", v24(id3_frame(4, "TIT2", dli, 0x01)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Dli"); }},
      {"v2.4 frame unsynchronisation", v24(id3_frame(4, "TIT2", unsync_title, 0x02)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "\xC3\xBF\xC3\xA9"); }},
      {"v2.4 compressed and encrypted frames skipped", v24(id3_frame(4, "TIT2", text(0, "C"), 0x08) + id3_frame(4, "TIT2", text(0, "E"), 0x04) + id3_frame(4, "TIT2", text(0, "Plain"))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Plain"); }},
      {"v2.3 grouping byte", v23(id3_frame(3, "TIT2", "G" + text(0, "Grp"), 0x20)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Grp"); }},
      {"v2.3 whole-tag unsync: text decoded, picture not used", v23(Bytes("TIT2\0\0\0\3\0\0\0\xFF\0\xE9", 14) + id3_frame(3, "APIC", apic3), 0x80), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "\xC3\xBF\xC3\xA9"); EXPECT_EQ(t.picture_length, 0u); }},
      {"v2.3 extended header", mp3_with(id3_tag(3, be(6, 4) + Bytes(6, '\0') + id3_frame(3, "TIT2", text(0, "Ext")), 0x40)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Ext"); }},
      {"v2.4 extended header counts its own size", mp3_with(id3_tag(4, syncsafe(6) + Bytes(2, '\0') + id3_frame(4, "TIT2", text(0, "Ext4")), 0x40)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Ext4"); }},
      {"genres", v23(id3_frame(3, "TCON", text(0, std::string("(17)\0" "17\0(17)Classic\0(80)\0RX\0(17\0CR", 34)))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.genres, (Vec{"Rock", "Classic", "(80)", "Remix", "(17", "Cover"})); }},
      {"track and disc: first wins", v23(id3_frame(3, "TRCK", text(0, "5/12")) + id3_frame(3, "TRCK", text(0, "9")) + id3_frame(3, "TPOS", text(0, "2/2"))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.track_number, 5u); EXPECT_EQ(t.disc_number, 2u); }},
      {"TXXX names a field; a lone description does nothing", v23(id3_frame(3, "TXXX", text(0, std::string("MOVEMENTNAME\0Allegro", 20))) + id3_frame(3, "TXXX", text(0, "CONDUCTOR"))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.more.get().movement_name, "Allegro"); EXPECT_TRUE(t.more.get().conductors.empty()); }},
      {"TIPL and TMCL pairs", v24(id3_frame(4, "TIPL", text(0, std::string("producer\0Alice\0engineer\0Bob\0odd", 32))) + id3_frame(4, "TMCL", text(0, std::string("piano\0Alice", 11)))), 6,
       [](const TrackTags& t) {
         // Names and roles come in pairs, so the trailing "odd" has no partner and is dropped.
         EXPECT_EQ(t.more.get().involved_people, (Vec{"producer: Alice", "engineer: Bob", "piano: Alice"}));
         // TMCL fills two fields: its pair joins the involved people, and the role alone becomes
         // an instrument. TIPL roles do not.
         EXPECT_EQ(t.more.get().instruments, Vec{"piano"});
       }},
      {"other frames", v24(id3_frame(4, "TPE3", text(0, "Cond")) + id3_frame(4, "TPUB", text(0, "Pub")) + id3_frame(4, "TSST", text(0, "Sub")) + id3_frame(4, "MVNM", text(0, "Mv")) + id3_frame(4, "MVIN", text(0, "3")) + id3_frame(4, "TDRC", text(0, "2020")) + id3_frame(4, "TCOM", text(0, "Comp")) + id3_frame(4, "TPE2", text(0, "AA"))), 6,
       [](const TrackTags& t) {
         EXPECT_EQ(t.more.get().conductors, Vec{"Cond"});
         EXPECT_EQ(t.more.get().publisher, "Pub");
         EXPECT_EQ(t.more.get().disc_subtitle, "Sub");
         EXPECT_EQ(t.more.get().movement_name, "Mv");
         // The movement is kept as text, unlike the track and disc numbers.
         EXPECT_EQ(t.more.get().movement, "3");
         EXPECT_EQ(t.date, "2020");
         EXPECT_EQ(t.composers, Vec{"Comp"});
         EXPECT_EQ(t.album_artists, Vec{"AA"});
       }},
      {"APIC type 0 then type 3 keeps the front", v23(id3_frame(3, "APIC", apic0) + id3_frame(3, "APIC", apic3)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.picture_extension, "jpg"); EXPECT_EQ(t.picture_length, 32u); }},
      {"APIC with a utf-16 description", v23(id3_frame(3, "APIC", apic16)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.picture_extension, "jpg"); EXPECT_EQ(t.picture_length, 32u); }},
      {"v2.2 TT2 and PIC, COM ignored", mp3_with(id3_tag(2, id3_frame(2, "TT2", text(0, "Old")) + id3_frame(2, "COM", text(0, "eng\0c")) + id3_frame(2, "PIC", Bytes(1, '\0') + "JPG" + '\3' + '\0' + jpeg_bytes()))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Old"); EXPECT_EQ(t.picture_extension, "jpg"); }},
      {"compressed v2.2 tag is not read", mp3_with(id3_tag(2, id3_frame(2, "TT2", text(0, "No")), 0x40)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, ""); }},
      {"size byte with the high bit set: no tag", mp3_with(Bytes("ID3\3\0\0\0\0\x80\x10", 10) + id3_frame(3, "TIT2", text(0, "No"))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, ""); }},
      {"frame of absurd length ends the tag, earlier frames stay", v23(id3_frame(3, "TIT2", text(0, "Kept")) + "TALB" + be(0x7FFFFFFF, 4) + Bytes(2, '\0') + text(0, "Lost")), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Kept"); EXPECT_EQ(t.album, ""); }},
      {"padding ends the frames", v23(id3_frame(3, "TIT2", text(0, "T")) + Bytes(20, '\0') + id3_frame(3, "TALB", text(0, "After"))), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "T"); EXPECT_EQ(t.album, ""); }},
  };
  for (const auto& c : cases) run(c);
}

// The header claims 1 MiB while the data ends right after one frame. The claimed size has to be
// cut to the bytes present instead of making the reader reject the tag.
TEST(Id3v2, TagClaimingMoreThanTheFileIsReadToTheEnd) {
  Bytes tag = Bytes("ID3\4\0\0", 6) + syncsafe(1 << 20) + id3_frame(4, "TIT2", text(0, "Short file"));
  library::MemoryTrackFile f(tag.data(), tag.size());
  TrackTags t;
  library::read_id3v2_tags(f, 0, tag.size(), t);
  EXPECT_EQ(t.title, "Short file");
}

TEST(Id3v1, FillsOnlyWhatId3v2Left) {
  // Builds the fixed 128-byte ID3v1 layout: title from byte 3, artist from 33, album from 63, year
  // from 93, and the last three bytes at 125 to 127. Each resize pads a field with zeros up to the
  // start of the next, and would cut a title longer than 30 bytes.
  auto v1 = [](const Bytes& title, uint8_t b125, uint8_t b126, uint8_t genre) {
    Bytes b = "TAG" + title;
    b.resize(33, '\0');
    b += "V1 Artist";
    b.resize(63, '\0');
    b += "V1 Album";
    b.resize(93, '\0');
    b += "1999";
    b.resize(125, '\0');
    b += static_cast<char>(b125);
    b += static_cast<char>(b126);
    b += static_cast<char>(genre);
    return b;
  };
  // Byte 126 is a track number only when byte 125 is zero; with 'x' there, the 7 is part of the
  // comment text. Genre 0 is a real value, Blues, so "none" cannot be tested as zero; 255 is
  // outside the list and gives no genre.
  const TagCase cases[] = {
      {"v2 title wins", mp3_with(id3_tag(3, id3_frame(3, "TIT2", text(0, "A"))), v1("B", 0, 7, 17)), 6,
       [](const TrackTags& t) {
         EXPECT_EQ(t.title, "A");
         EXPECT_EQ(t.artists, Vec{"V1 Artist"});
         EXPECT_EQ(t.album, "V1 Album");
         EXPECT_EQ(t.date, "1999");
         EXPECT_EQ(t.track_number, 7u);
         EXPECT_EQ(t.genres, Vec{"Rock"});
       }},
      {"only v1", mp3_with({}, v1("B\xE9", 0, 0, 255)), 6,
       [](const TrackTags& t) {
         EXPECT_EQ(t.title, "B\xC3\xA9");
         EXPECT_EQ(t.track_number, 0u);
         EXPECT_TRUE(t.genres.empty());
       }},
      {"comment byte 125 set: no track", mp3_with({}, v1("B", 'x', 7, 0)), 6,
       [](const TrackTags& t) { EXPECT_EQ(t.track_number, 0u); EXPECT_EQ(t.genres, Vec{"Blues"}); }},
  };
  for (const auto& c : cases) run(c);
}

// The data atom carries the same leading 1 for numbers and images as for texts, so the cases for
// trkn, gnre and covr hold only while the reader goes by the item's name.
Bytes item(const char* type, const Bytes& value) { return atom(type, atom("data", be(1, 4) + be(0, 4) + value)); }
// The field name travels in an atom of its own, behind four bytes of version and flags, and the
// value follows in the data atom.
Bytes freeform(const Bytes& name, const Bytes& value) {
  return atom("----", atom("mean", be(0, 4) + "com.apple.iTunes") + atom("name", be(0, 4) + name) +
                          atom("data", be(1, 4) + be(0, 4) + value));
}
// With full_meta false the four bytes of version and flags are left out and hdlr starts directly
// behind the meta header. The reader has to tell the two layouts apart, or it would look for child
// atoms four bytes off. The moov atom holds no track, so tags must be found without one.
Bytes m4a_tags(const Bytes& items, bool full_meta = true) {
  Bytes hdlr = atom("hdlr", be(0, 4) + be(0, 4) + "mdirappl" + Bytes(9, '\0'));
  Bytes meta = atom("meta", (full_meta ? be(0, 4) : Bytes()) + hdlr + atom("ilst", items));
  return atom("ftyp", "M4A ") + atom("moov", atom("udta", meta)) + atom("mdat", Bytes(16, '\0'));
}

TEST(Mp4Tags, ItemsAndFreeform) {
  // Longer than the 65536 bytes that may be kept of a text.
  Bytes long_title(100000, 'n');
  // Literals such as "\xA9" "alb" are split because a, d and other hex digits would otherwise join
  // the escape. A later trkn replaces an earlier one here, so 3 and then 5 gives 5. The gnre value
  // counts from one: 1 is Blues, 80 is Hard Rock, and 0 and 81 fall outside. The long freeform
  // name is 296 characters plus 4 bytes of version and flags, 300 in all. An item of size 4 is
  // smaller than its own 8-byte header, so the walk cannot go on past it.
  const TagCase cases[] = {
      {"texts", m4a_tags(item("\xA9nam", "T") + item("\xA9" "alb", "Al") + item("\xA9" "ART", "Ar") + item("aART", "AA") + item("\xA9gen", "G") + item("\xA9wrt", "C") + item("\xA9" "day", "2004") + item("\xA9wrk", "W") + item("\xA9mvn", "M")), 7,
       [](const TrackTags& t) {
         EXPECT_EQ(t.title, "T");
         EXPECT_EQ(t.album, "Al");
         EXPECT_EQ(t.artists, Vec{"Ar"});
         EXPECT_EQ(t.album_artists, Vec{"AA"});
         EXPECT_EQ(t.genres, Vec{"G"});
         EXPECT_EQ(t.composers, Vec{"C"});
         EXPECT_EQ(t.date, "2004");
         EXPECT_EQ(t.more.get().work, "W");
         EXPECT_EQ(t.more.get().movement_name, "M");
       }},
      {"meta without version and flags", m4a_tags(item("\xA9nam", "Bare"), false), 7,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Bare"); }},
      {"numbers", m4a_tags(item("trkn", be(3, 4) + be(12, 2) + be(0, 2)) + item("disk", be(2, 4) + be(0, 2)) + item("trkn", be(5, 4) + be(0, 4)) + item("\xA9mvi", be(2, 2))), 7,
       [](const TrackTags& t) { EXPECT_EQ(t.track_number, 5u); EXPECT_EQ(t.disc_number, 2u); EXPECT_EQ(t.more.get().movement, "2"); }},
      {"movement 0 is nothing", m4a_tags(item("\xA9mvi", be(0, 2))), 7,
       [](const TrackTags& t) { EXPECT_EQ(t.more.get().movement, ""); }},
      {"gnre bounds", m4a_tags(item("gnre", be(1, 2)) + item("gnre", be(80, 2)) + item("gnre", be(0, 2)) + item("gnre", be(81, 2))), 7,
       [](const TrackTags& t) { EXPECT_EQ(t.genres, (Vec{"Blues", "Hard Rock"})); }},
      {"freeform fields; a 300-byte name is ignored", m4a_tags(freeform("MOVEMENTNAME", "Allegro") + freeform(Bytes(296, 'N'), "x") + freeform("CONDUCTOR", "K")), 7,
       [](const TrackTags& t) { EXPECT_EQ(t.more.get().movement_name, "Allegro"); EXPECT_EQ(t.more.get().conductors, Vec{"K"}); }},
      {"covr: the first usable image", m4a_tags(item("covr", Bytes("GIF89a") + Bytes(30, 'g')) + item("covr", jpeg_bytes()) + item("covr", png_bytes())), 7,
       [](const TrackTags& t) { EXPECT_EQ(t.picture_extension, "jpg"); EXPECT_EQ(t.picture_length, 32u); }},
      {"an item of size 4 ends the list", m4a_tags(item("\xA9nam", "Before") + be(4, 4) + "\xA9" "alb" + item("\xA9" "ART", "After")), 7,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Before"); EXPECT_TRUE(t.artists.empty()); }},
      {"long title is cut at 64 KiB", m4a_tags(item("\xA9nam", long_title)), 7,
       [](const TrackTags& t) { EXPECT_EQ(t.title.size(), 65536u); }},
      {"atom nested past its parent", atom("moov", atom("udta", be(5000, 4) + "meta" + Bytes(20, '\0'))), 7,
       [](const TrackTags& t) { EXPECT_EQ(t, TrackTags{}); }},
  };
  for (const auto& c : cases) run(c);
}

// The list type INFO comes first in the payload, ahead of the sub-chunks; it is what tells this
// LIST from others.
Bytes info_list(const std::vector<std::pair<const char*, Bytes>>& subs) {
  Bytes p = "INFO";
  for (const auto& s : subs) p += riff_chunk(s.first, s.second);
  return riff_chunk("LIST", p);
}
Bytes wav_fmt() { return riff_chunk("fmt ", fmt_payload(1, 2, 44100, 16)); }

TEST(WavTags, Id3ChunksAndInfo) {
  Bytes id3b = riff_chunk("id3 ", id3_tag(3, id3_frame(3, "TIT2", text(0, "B"))));
  // The title here has to lose to the ID3 chunk even though this list comes first in the file, so
  // the order of chunks does not decide.
  Bytes info = info_list({{"INAM", Bytes("A\0", 2)}, {"IART", Bytes("Info Artist\0", 12)}, {"ITRK", "07"}, {"IMUS", "Comp"}});
  // 5 MiB of payload, too large to be read as a list. It must be stepped over by its size so that
  // the next list is still found.
  Bytes big_list = riff_chunk("LIST", "INFO" + riff_chunk("INAM", Bytes(5 << 20, 'x')));
  // The second 64-bit number is the real size of the data chunk, 8. The data chunk's own 32-bit
  // field holds 0xFFFFFFFF, and only with this 8 can the walk reach the list behind it. Plain RIFF
  // has no such chunk, so there the same value ends the walk.
  Bytes ds64 = riff_chunk("ds64", le(0, 8) + le(8, 8) + le(0, 8) + le(0, 4));
  const TagCase cases[] = {
      {"id3 beats info, info fills the rest", wav_file("RIFF", info + wav_fmt() + id3b), 1,
       [](const TrackTags& t) {
         EXPECT_EQ(t.title, "B");
         EXPECT_EQ(t.artists, Vec{"Info Artist"});
         EXPECT_EQ(t.track_number, 7u);
         EXPECT_EQ(t.composers, Vec{"Comp"});
       }},
      {"windows-1252 bytes", wav_file("RIFF", info_list({{"INAM", Bytes("Caf\xE9\0", 5)}})), 1,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Caf\xC3\xA9"); }},
      {"utf-8 kept", wav_file("RIFF", info_list({{"IPRD", "Caf\xC3\xA9"}, {"IPRT", "3"}, {"IGNR", "Jazz"}, {"ICRD", "2000"}})), 1,
       [](const TrackTags& t) {
         EXPECT_EQ(t.album, "Caf\xC3\xA9");
         EXPECT_EQ(t.track_number, 3u);
         EXPECT_EQ(t.genres, Vec{"Jazz"});
         EXPECT_EQ(t.date, "2000");
       }},
      {"5 MiB list skipped, later chunks walked", wav_file("RIFF", big_list + info_list({{"INAM", "Later"}})), 1,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Later"); }},
      {"rf64: list behind the data through ds64", wav_file("RF64", ds64 + wav_fmt() + Bytes("data") + le(0xFFFFFFFF, 4) + Bytes(8, '\0') + info_list({{"INAM", "Behind"}})), 1,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Behind"); }},
      {"not WAVE", Bytes("RIFF") + le(100, 4) + "AVI " + info_list({{"INAM", "No"}}), 1,
       [](const TrackTags& t) { EXPECT_EQ(t.title, ""); }},
      {"chunk size 0xFFFFFFFF in plain riff ends the walk", wav_file("RIFF", wav_fmt() + Bytes("junk") + le(0xFFFFFFFF, 4) + info_list({{"INAM", "No"}})), 1,
       [](const TrackTags& t) { EXPECT_EQ(t.title, ""); }},
      {"sub-chunk too long stops the info walk", wav_file("RIFF", riff_chunk("LIST", Bytes("INFO") + riff_chunk("INAM", "Ok") + "IART" + le(1000, 4) + "x")), 1,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "Ok"); EXPECT_TRUE(t.artists.empty()); }},
  };
  for (const auto& c : cases) run(c);
}

TEST(OtherContainers, Id3Placement) {
  Bytes tag_a = id3_tag(3, id3_frame(3, "TIT2", text(0, "First")) + id3_frame(3, "TPE1", text(0, "A")));
  Bytes tag_b = id3_tag(3, id3_frame(3, "TIT2", text(0, "Second")) + id3_frame(3, "TPE1", text(0, "B")));
  // The sample rate is an 80-bit float: exponent 0x400E means 2 to the 15th, and the mantissa
  // begins with 0xAC44, which makes 44100.
  Bytes comm = be(2, 2) + be(0, 4) + be(16, 2) + be(0x400E, 2) + be(0xAC44000000000000ULL, 8);
  // The two chunk names differ in case and both are read.
  Bytes aiff_body = Bytes("AIFF") + aiff_chunk("COMM", comm) + aiff_chunk("ID3 ", tag_a) + aiff_chunk("id3 ", tag_b);
  Bytes aiff = Bytes("FORM") + be(aiff_body.size(), 4) + aiff_body;
  Bytes dff = dff_file(2822400, 2, dff_chunk("DSD ", Bytes(64, '\x69')), dff_chunk("ID3 ", tag_a) + dff_chunk("ID3 ", tag_b));
  Bytes dsf = dsf_file(2, 2822400, 8 * 4096, tag_a);
  Bytes dsf_nopointer = dsf;
  // The metadata pointer sits at byte 20 of a DSF file, behind the 4-byte marker and two 8-byte
  // sizes. Zero there means no tag, though its bytes are still in the file.
  dsf_nopointer.replace(20, 8, le(0, 8));
  Bytes dsf_late = dsf;
  // Leaves 9 bytes from the pointer to the end, one fewer than an ID3v2 header needs.
  dsf_late.replace(20, 8, le(dsf.size() - 9, 8));
  // With two tags in one file the title comes from the first, while the artists of both are added
  // up.
  const TagCase cases[] = {
      {"aiff: every chunk, first wins texts", aiff, 3,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "First"); EXPECT_EQ(t.artists, (Vec{"A", "B"})); }},
      {"dsdiff: every ID3 chunk", dff, 5,
       [](const TrackTags& t) { EXPECT_EQ(t.title, "First"); EXPECT_EQ(t.artists, (Vec{"A", "B"})); }},
      {"dsf: tag at the metadata pointer", dsf, 4, [](const TrackTags& t) { EXPECT_EQ(t.title, "First"); }},
      {"dsf: pointer 0", dsf_nopointer, 4, [](const TrackTags& t) { EXPECT_EQ(t.title, ""); }},
      {"dsf: pointer too close to the end", dsf_late, 4, [](const TrackTags& t) { EXPECT_EQ(t.title, ""); }},
  };
  for (const auto& c : cases) run(c);
}

// A leading space is skipped but a tab is not, parsing stops at the first non-digit, and huge
// values are held at 999999 instead of overflowing.
TEST(TagRules, NumbersAndMerge) {
  const std::pair<const char*, uint32_t> numbers[] = {
      {"3/12", 3}, {" 07", 7}, {"A1", 0}, {"", 0}, {"\t5", 0}, {"999999999999", 999999}};
  for (const auto& [text, want] : numbers) EXPECT_EQ(library::parse_leading_number(text), want) << text;

  TrackTags target, source;
  target.artists = {"Mine"};
  source.artists = {"X", "Y"};
  source.genres = {"G"};
  source.title = "S";
  // Offset, length and type describe one picture and are only of use together.
  source.picture_length = 10;
  source.picture_offset = 99;
  source.picture_extension = "png";
  library::merge_missing_tags(target, source);
  EXPECT_EQ(target.artists, Vec{"Mine"});  // lists are merged whole or not at all
  EXPECT_EQ(target.genres, Vec{"G"});
  EXPECT_EQ(target.title, "S");
  EXPECT_EQ(target.picture_offset, 99u);
}

}  // namespace
