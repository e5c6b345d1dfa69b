// Cover pictures: conversion of real JPEG and PNG files made by ImageMagick, pictures that
// lie about their size or end early, local files that are no pictures, the per-album
// cache, saving Cover.jpg, and the covers and genres other copies of an album offer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "server/enrich/covers.h"
#include "server/enrich/untagged_list.h"
#include "server/library/library_state.h"
#include "tests/support/command_output.h"
#include "tests/support/env_skip.h"
#include "tests/support/temp_dir.h"

using namespace enrich;
using testsupport::command_output;

namespace {

// The exit status alone decides: the shell redirection drops the program's own output, and 0 means
// the command was found and ran.
bool have_convert() {
  int status = 0;
  command_output("convert -version >/dev/null 2>&1", &status);
  return status == 0;
}

// Runs ImageMagick's convert; the test fails when it does.
void convert(const std::string& args) {
  // args goes into a shell command as it stands, so callers quote whatever holds spaces or
  // parentheses themselves. ASSERT_EQ returns from this helper only: after a failed conversion the
  // calling test is marked failed but runs on.
  int status = 0;
  command_output("convert " + args + " 2>&1", &status);
  ASSERT_EQ(status, 0) << args;
}

// The bitwise CRC-32 that PNG chunks carry, so that hand-made headers pass a decoder's checksum
// test and are judged by the size they declare.
uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero when it is not, so the XOR with
    // the polynomial happens just for set bits, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Big-endian bytes, the order PNG uses for lengths, sizes and checksums. Each cast keeps the low
// eight bits: 100000 is 0x000186A0 and gives 00 01 86 A0.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A PNG chunk is length, type, data and checksum. The length counts the data alone, while the
// checksum covers type and data together; mixing these up would make the chunk malformed.
std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

// A well-formed PNG header declaring width x height RGB pixels, with a token of data.
std::string png_declaring(uint32_t width, uint32_t height) {
  // The explicit length of 5 is needed because the bytes include zeros, at which a plain C string
  // would end. With the two sizes this makes the 13 bytes an IHDR chunk must have.
  std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
         png_chunk("IEND", "");
}

// Shared ground for the tests that need real pictures: a temporary folder, published as the
// library's music folder so that local files in it may be used as cover sources.
class Covers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_convert()) ORVANE_SKIP_WITHOUT("ImageMagick's convert is not installed");
    library::publish_snapshot(music_index());
  }
  // The snapshot is shared by the whole process, so an empty index replaces it; otherwise later
  // tests would see a music folder that belongs to this one.
  void TearDown() override { library::publish_snapshot(std::make_shared<library::Index>()); }
  // A library whose one music folder is the test's folder.
  std::shared_ptr<library::Index> music_index() {
    auto index = std::make_shared<library::Index>();
    library::LibraryEntry root;
    root.id = 900;
    root.path = dir_.path.string();
    index->entries[root.id] = root;
    // The root appears both as an entry, which holds its path, and by id in root_folders; the two
    // have to agree.
    index->root_folders = {root.id};
    return index;
  }
  // The extension in name chooses the format convert writes. The path comes back even when the
  // conversion failed.
  std::string make(const std::string& name, const std::string& args) {
    const std::string path = dir_.file(name);
    convert(args + " " + path);
    return path;
  }
  // Writes the bytes to one fixed file, overwritten by each call, and asks ImageMagick about them,
  // so results are measured by a decoder other than the code under test. The single quotes keep
  // the shell away from the parentheses and braces in format.
  std::string identify(const std::string& bytes, const char* format) {
    const std::string path = dir_.file("identify.jpg");
    testsupport::write_text(path, bytes);
    return command_output("identify -format '" + std::string(format) + "' " + path);
  }
  testsupport::TempDir dir_;
};

TEST_F(Covers, ConvertsToAJpegOfAtMostAThousandPixels) {
  struct Case {
    const char* name;
    const char* args;
    // The size expected after loading. The longer side is brought down to 1000 and the other
    // follows in proportion: 3000x2000 becomes 1000x667 (666.67 rounded), and 5000x3 becomes
    // 1000x1 (0.6 must not turn into 0). Smaller pictures are not enlarged.
    uint32_t width, height;
    // True where the input is already an acceptable JPEG and must come back byte for byte, with no
    // loss from a second encoding. A PNG, a CMYK JPEG, or one too large in pixels or bytes is
    // encoded anew.
    bool same_bytes;
  } cases[] = {
      {"small.jpg", "-size 800x600 gradient:red-blue -quality 85", 800, 600, true},
      {"small.png", "-size 800x600 gradient:red-blue", 800, 600, false},
      {"alpha.png", "-size 300x200 xc:none -fill red -draw 'circle 150,100 150,10'", 300, 200, false},
      {"gray16.png", "-size 400x300 gradient: -depth 16 -colorspace Gray", 400, 300, false},
      {"interlaced.png", "-size 320x240 gradient:green-white -interlace PNG", 320, 240, false},
      {"progressive.jpg", "-size 640x480 gradient:yellow-black -interlace JPEG", 640, 480, true},
      {"cmyk.jpg", "-size 1200x600 xc:red -colorspace CMYK", 1000, 500, false},
      {"noisy.jpg", "-size 800x600 xc: +noise Random -quality 100 -sampling-factor 1x1", 800, 600, false},
      {"wide.png", "-size 3000x2000 gradient:red-blue", 1000, 667, false},
      {"strip.jpg", "-size 5000x3 xc:orange", 1000, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = make(c.name, c.args);
    const std::string bytes = testsupport::read_text(path);
    CoverImage image;
    std::string error;
    ASSERT_TRUE(load_cover_image(bytes, kCoverMaxSide, image, error)) << error;
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    // Compares in both directions: an untouched JPEG must be identical, and a converted one must
    // differ.
    EXPECT_EQ(image.jpeg == bytes, c.same_bytes);
    EXPECT_EQ(identify(image.jpeg, "%m %w %h"), "JPEG " + std::to_string(c.width) + " " + std::to_string(c.height));
    // Quality is checked just for pictures encoded here; one passed through keeps its own, such as
    // the 85 of small.jpg.
    if (!c.same_bytes) {
      EXPECT_EQ(identify(image.jpeg, "%Q"), "92");
    }
  }
  // The noisy one is over 1 MiB as made, so it was encoded again at its own size.
  EXPECT_GT(std::filesystem::file_size(dir_.file("noisy.jpg")), 1048576u);
  // CMYK red comes out red.
  CoverImage cmyk;
  std::string error;
  ASSERT_TRUE(load_cover_image(testsupport::read_text(dir_.file("cmyk.jpg")), kCoverMaxSide, cmyk, error));
  // The point 100,50 lies well inside the 1000x500 result. Asking for the colour space as well
  // shows that the four-channel data was converted and not just stored.
  const std::string pixel = identify(cmyk.jpeg, "%[colorspace] %[fx:int(255*p{100,50}.r)] %[fx:int(255*p{100,50}.g)]");
  EXPECT_TRUE(pixel.rfind("sRGB 25", 0) == 0 && pixel.size() <= 12) << pixel;
  // Transparency is laid on white, not on black.
  CoverImage alpha;
  ASSERT_TRUE(load_cover_image(testsupport::read_text(dir_.file("alpha.png")), kCoverMaxSide, alpha, error));
  // The circle has its centre at 150,100 and a radius of 90, while the corner is about 180 away,
  // so the pixel at 0,0 was fully transparent in the source.
  const std::string corner = identify(alpha.jpeg, "%[fx:int(255*p{0,0}.r)] %[fx:int(255*p{0,0}.b)]");
  // The prefix accepts 250 to 255, since JPEG is lossy and white need not come back as exactly
  // 255.
  EXPECT_EQ(corner.substr(0, 2), "25") << corner;
}

TEST_F(Covers, RefusesWhatIsNoWholePicture) {
  // Plasma differs from run to run, which does no harm because the cases below compare only how
  // each message starts. Its detail fills the files with pixel data, so a cut at half their length
  // falls in that data and not in the headers.
  const std::string jpeg = testsupport::read_text(make("a.jpg", "-size 640x480 plasma:fractal -quality 90"));
  const std::string png = testsupport::read_text(make("a.png", "-size 640x480 plasma:fractal"));
  // A real JPEG whose frame header is made to declare 60000 x 60000 pixels.
  std::string jpeg_bomb = jpeg;
  // FF C0 is the marker of a baseline JPEG's frame header. Without the assertion below, a failed
  // search would make the replace throw.
  const size_t sof = jpeg_bomb.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the marker come two length bytes and one precision byte, so height and width start at
  // offset 5, two bytes each. EA 60 is 60000 in big-endian order.
  jpeg_bomb.replace(sof + 5, 4, "\xEA\x60\xEA\x60");
  struct Case {
    const char* what;
    std::string bytes;
    // The wording tells two stages apart: input whose header can't be read is "not an image",
    // while a readable header followed by too many pixels or missing data "can't be decoded". The
    // 33 bytes of the header-only PNG are its 8-byte signature and the 25-byte IHDR chunk (4 + 4 +
    // 13 + 4).
    const char* message_start;
  } cases[] = {
      {"nothing", "", "no image"},
      {"text", "just some words, no picture\n", "not an image the server can read"},
      {"PNG bomb", png_declaring(100000, 100000), "the image can't be decoded (100000 x 100000 pixels is more than 50"},
      {"JPEG bomb", jpeg_bomb, "the image can't be decoded (60000 x 60000 pixels is more than 50"},
      {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), "the image can't be decoded ("},
      {"truncated PNG", png.substr(0, png.size() / 2), "the image can't be decoded ("},
      {"PNG header only", png.substr(0, 33), "not an image the server can read ("},
  };
  for (const auto& c : cases) {
    CoverImage image;
    std::string error;
    EXPECT_FALSE(load_cover_image(c.bytes, kCoverMaxSide, image, error)) << c.what;
    // rfind with position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(error.rfind(c.message_start, 0), 0u) << c.what << ": " << error;
    // A refused picture must leave no partial output behind for a caller to use.
    EXPECT_TRUE(image.jpeg.empty()) << c.what;
  }
}

TEST_F(Covers, LocalFilesAndTheCache) {
  // The two pictures differ in width, 120 and 60, so the width of a result tells which source it
  // came from.
  const std::string first = make("first.png", "-size 120x80 xc:blue");
  const std::string second = make("second.png", "-size 60x40 xc:green");
  testsupport::write_text(dir_.file("empty.jpg"), "");
  testsupport::write_text(dir_.file("text.jpg"), "no picture here");
  // 26214400 is 25 x 1024 x 1024, exactly the limit. Growing the file pads it with zero bytes, so
  // it passes the size check and is then refused for its content.
  std::filesystem::resize_file(dir_.file("text.jpg"), 26214400);
  testsupport::write_text(dir_.file("big.jpg"), "");
  // One byte over the limit, which must be refused for its size.
  std::filesystem::resize_file(dir_.file("big.jpg"), 26214401);
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here, so code that opened the path without checking its type would hang the test.
  ASSERT_EQ(::mkfifo(dir_.file("pipe.jpg").c_str(), 0600), 0);

  struct Case {
    std::string source;
    // The upper-case HTTP source is expected to be taken as a local path, while the lower-case one
    // gets the message of a failed download.
    std::string message_start;
  } cases[] = {
      {dir_.file("missing.jpg"), "file not found: " + dir_.file("missing.jpg")},
      {"HTTP://example.com/a.jpg", "file not found: HTTP://example.com/a.jpg"},
      {dir_.file("empty.jpg"), "not an image file (or larger than 25 MB)"},
      {dir_.file("big.jpg"), "not an image file (or larger than 25 MB)"},
      {dir_.path.string(), "file not found: " + dir_.path.string()},
      {dir_.file("pipe.jpg"), "file not found: " + dir_.file("pipe.jpg")},  // never blocks
      {dir_.file("text.jpg"), "not an image the server can read"},          // 25 MiB exactly is read
      {"http://127.0.0.1/a.jpg", "image not fetched: "},
  };
  for (const auto& c : cases) {
    CoverImage image;
    std::string message;
    EXPECT_FALSE(fetch_cover_image("key-errors", c.source, image, message)) << c.source;
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.source << ": " << message;
  }

  CoverImage image;
  std::string message;
  // Fills the entry for key-a, on which the steps below depend in this order.
  ASSERT_TRUE(fetch_cover_image("key-a", first, image, message)) << message;
  EXPECT_EQ(image.width, 120u);
  const std::string first_jpeg = image.jpeg;
  // Asked again, the picture comes from the cache: the file is not read again.
  std::filesystem::remove(first);
  // The file is gone by now, so success can only mean that the stored picture was used.
  ASSERT_TRUE(fetch_cover_image("key-a", first, image, message)) << message;
  EXPECT_EQ(image.jpeg, first_jpeg);
  // A failed fetch leaves the album's entry alone.
  EXPECT_FALSE(fetch_cover_image("key-a", dir_.file("missing.jpg"), image, message));
  // Also answered without the file: had the failed request cleared or overwritten the entry, this
  // would fail.
  ASSERT_TRUE(fetch_cover_image("key-a", first, image, message)) << message;
  EXPECT_EQ(image.jpeg, first_jpeg);
  // Another source replaces it; the first is then gone for good.
  ASSERT_TRUE(fetch_cover_image("key-a", second, image, message)) << message;
  EXPECT_EQ(image.width, 60u);
  // An entry holds one picture with its source, so the second source pushed out the first, and the
  // deleted file can't be loaded again.
  EXPECT_FALSE(fetch_cover_image("key-a", first, image, message));
  EXPECT_EQ(message, "file not found: " + first);
}

// The image route is open to any page a user visits: a local source outside the music
// folders, by its own path or through a link, answers as a missing file does, and so
// tells nothing of what is on the disk.
TEST_F(Covers, LocalSourcesOutsideTheMusicFoldersAnswerAsMissing) {
  // A second temporary folder that the published index does not name, which puts it outside the
  // music folders.
  testsupport::TempDir outside;
  const std::string photo = outside.file("photo.png");
  // A real, readable picture, so the refusals below come from where it lies and not from what it
  // contains.
  convert("-size 40x30 xc:red " + photo);
  const std::string inside = make("inside.png", "-size 20x10 xc:blue");
  std::filesystem::create_symlink(photo, dir_.file("link-out.png"));
  std::filesystem::create_symlink(inside, dir_.file("link-in.png"));
  // Here the link is a folder in the middle of the path: folder-out/photo.png ends in an ordinary
  // file, so checking the last component alone would not notice it.
  std::filesystem::create_symlink(outside.path, dir_.file("folder-out"));
  const std::string missing = dir_.file("missing.png");
  CoverImage image;
  std::string message;
  // Sets the reference: this is the answer for a file that truly does not exist, and the sources
  // below must get the same wording.
  EXPECT_FALSE(fetch_cover_image("key-miss", missing, image, message));
  EXPECT_EQ(message, "file not found: " + missing);
  for (const std::string& source :
       {photo, dir_.file("link-out.png"), dir_.file("folder-out/photo.png"), dir_.file("../") +
        outside.path.filename().string() + "/photo.png", std::string("/etc/passwd"), std::string("/proc/self/environ"),
        outside.path.string()}) {
    EXPECT_FALSE(fetch_cover_image("key-out", source, image, message)) << source;
    // The message repeats the source as it was given, never the place a link leads to.
    EXPECT_EQ(message, "file not found: " + source);
  }
  for (const std::string& source : {inside, dir_.file("link-in.png")}) {
    // Each source has its own key, so the second request can't be answered from the entry the
    // first one made.
    ASSERT_TRUE(fetch_cover_image("key-in-" + source, source, image, message)) << source << ": " << message;
    EXPECT_EQ(image.width, 20u);
  }
}

// Adds a published album with a real folder on disk, for the tests that save covers.
class CoverSave : public Covers {
 protected:
  void SetUp() override {
    Covers::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // before going on.
    if (IsSkipped()) return;
    album_ = dir_.file("Album");
    std::filesystem::create_directory(album_);
    publish(album_);
  }
  // Publishes a library with one album of one track in the given folder, and sets key_ to match.
  // Neither the folder nor the track file is created, which lets a test publish a folder that does
  // not exist.
  void publish(const std::string& folder) {
    auto index = std::make_shared<library::Index>();
    library::LibraryEntry t;
    t.id = 11;
    t.parent_id = 1;
    t.path = folder + "/01 One.flac";
    t.name = "01 One";
    index->entries[t.id] = t;
    library::Album a;
    a.title = "Album";
    a.folder_path = folder;
    a.track_ids = {11};
    index->albums[1] = a;
    index->album_order = {1};
    // This index replaces the one the base class published, so the music folder must be listed
    // again or the local pictures would count as outside it.
    library::LibraryEntry root;
    root.id = 900;
    root.path = dir_.path.string();
    index->entries[root.id] = root;
    index->root_folders = {root.id};
    library::publish_snapshot(index);
    key_ = folder + "/01 one.flac";
    // An album's key is the path of its first track in lower case. The cast to unsigned char is
    // needed because tolower is undefined for negative values, which bytes above 127 can be in a
    // plain char.
    for (auto& c : key_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string album_, key_;
};

TEST_F(CoverSave, WritesCoverJpgWholeAndReplacesIt) {
  const std::string red = make("red.png", "-size 1600x1200 xc:red");
  const std::string blue = make("blue.jpg", "-size 300x300 xc:blue");
  const std::string target = album_ + "/Cover.jpg";
  std::string message;
  // 1600x1200 is scaled by 0.625 to 1000x750, so the saved size also shows that the picture went
  // through the converter.
  ASSERT_TRUE(save_album_cover(key_, red, message)) << message;
  EXPECT_EQ(message, "saved " + target + " (1000 x 750 px)");
  EXPECT_EQ(identify(testsupport::read_text(target), "%m %w %h"), "JPEG 1000 750");
  ASSERT_TRUE(save_album_cover(key_, blue, message)) << message;
  EXPECT_TRUE(testsupport::read_text(target) == testsupport::read_text(blue));  // a small clean JPEG as it is
  // The picture is written under this temporary name first; nothing may remain there after a save.
  EXPECT_FALSE(std::filesystem::exists(target + ".orvanetmp"));

  // A link left at the temporary path is not written through.
  const std::string elsewhere = dir_.file("elsewhere.txt");
  testsupport::write_text(elsewhere, "keep me");
  std::filesystem::create_symlink(elsewhere, target + ".orvanetmp");
  ASSERT_TRUE(save_album_cover(key_, red, message)) << message;
  EXPECT_EQ(testsupport::read_text(elsewhere), "keep me");
  // The previous save left the blue picture here, so the red one's size proves that this save took
  // effect in spite of the link.
  EXPECT_EQ(identify(testsupport::read_text(target), "%m %w %h"), "JPEG 1000 750");
  EXPECT_FALSE(std::filesystem::is_symlink(target + ".orvanetmp"));

  // Not a picture: the Cover.jpg there stays as it was.
  const std::string before = testsupport::read_text(target);
  testsupport::write_text(dir_.file("notes.txt"), "not a picture");
  EXPECT_FALSE(save_album_cover(key_, dir_.file("notes.txt"), message));
  EXPECT_EQ(message.rfind("not an image the server can read", 0), 0u) << message;
  EXPECT_TRUE(testsupport::read_text(target) == before);

  EXPECT_FALSE(save_album_cover("/no/such/album.flac", blue, message));
  EXPECT_EQ(message, "the album is no longer in the library");

  // A folder that cannot be written in (here: one that went away).
  const std::string gone = dir_.file("Gone");
  // This also changes key_, so the save below finds its album in the library and fails only at the
  // disk. Error 2 is ENOENT, no such file or directory.
  publish(gone);
  EXPECT_FALSE(save_album_cover(key_, blue, message));
  EXPECT_EQ(message, "can't write in " + gone + " (error 2)");
}

// Where letter case makes two names, a save leaves one cover: the library reads any case.
TEST_F(CoverSave, ASaveReplacesTheNameInEveryCaseAndChecksIgnoreCase) {
  const std::string blue = make("blue.jpg", "-size 300x300 xc:blue");
  for (const char* old_name : {"cover.jpg", "COVER.JPG"}) testsupport::write_text(album_ + "/" + old_name, "old");
  // Must survive the save: the replacement concerns the name Cover.jpg in its various cases, not
  // other pictures in the folder.
  testsupport::write_text(album_ + "/Folder.JPG", "folder picture");
  std::string message;
  ASSERT_TRUE(save_album_cover(key_, blue, message)) << message;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(album_)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Cover.jpg", "Folder.JPG"}));
  EXPECT_TRUE(testsupport::read_text(album_ + "/Cover.jpg") == testsupport::read_text(blue));

  library::Album album;
  album.folder_path = album_;
  struct Case {
    const char* name;
    // Only letter case is ignored. The extension still counts, so folder.png does not match
    // Folder.JPG, and the whole name must match, so Cover.jp is not found.
    bool found;
  } cases[] = {{"Cover.jpg", true}, {"cover.JPG", true}, {"folder.jpg", true}, {"folder.png", false},
               {"Cover.jp", false}};
  for (const Case& c : cases) EXPECT_EQ(file_in_album_folder(album, c.name), c.found) << c.name;
}

// Local offers on an index made by hand: folders with their cover files, tracks with
// their genres.
class LocalOffers : public ::testing::Test {
 protected:
  // Adds a folder entry and returns its id, so that a call can stand inside the folder list given
  // to album(). Nothing is read from disk: the cover exists only as a path and an extension in the
  // entry.
  uint64_t folder(uint64_t id, const std::string& path, const std::string& cover = {}) {
    library::LibraryEntry f;
    f.id = id;
    f.is_folder = 1;
    f.path = path;
    f.name = path.substr(path.rfind('/') + 1);
    if (!cover.empty()) {
      f.extras.edit().cover_path = path + "/" + cover;
      f.extras.edit().cover_extension = cover.substr(cover.rfind('.') + 1);
    }
    index_.entries[id] = f;
    return id;
  }
  // One album of tracks in the given folders (one per entry of `genres`).
  void album(uint64_t id, const std::string& artist, const std::string& title, std::vector<uint64_t> folders,
             std::vector<std::string> genres, uint16_t filled = 0, bool picture = false) {
    library::Album a;
    a.title = title;
    a.artist = artist;
    // The folders must already be in the index and the list must not be empty, since operator[]
    // would silently add a blank entry for an unknown id.
    a.folder_path = index_.entries[folders.front()].path;
    for (size_t i = 0; i < genres.size(); ++i) {
      library::LibraryEntry t;
      // Album 2 gets tracks 200, 201 and so on. This stays free of clashes while folder ids are
      // below 100 and an album has at most 100 tracks.
      t.id = id * 100 + i;
      // Tracks are dealt to the folders in turn, so with two folders tracks 0 and 2 go to the
      // first and track 1 to the second.
      t.parent_id = folders[i % folders.size()];
      t.path = index_.entries[t.parent_id].path + "/" + std::to_string(i + 1) + ".flac";
      t.name = std::to_string(i + 1);
      t.tags.track_number = static_cast<uint32_t>(i + 1);
      // An empty string stands for a track without a genre, and leaves the list empty instead of
      // putting a blank genre in it.
      if (!genres[i].empty()) t.tags.genres = {genres[i]};
      t.filled_fields = filled;
      if (picture) {
        t.tags.picture_length = 100;
        t.tags.picture_extension = "jpg";
      }
      index_.entries[t.id] = t;
      // The folder lists its tracks too, keeping the link between parent and child the same from
      // both sides.
      index_.entries[t.parent_id].children.push_back(t.id);
      a.track_ids.push_back(t.id);
    }
    index_.albums[id] = a;
    index_.album_order.push_back(id);
  }
  // Rebuilds the list from the index as it is now, so a test can change the state and ask again.
  // The list stays in list_ for tests that look at its rows afterwards.
  std::vector<LocalOffer> offers() {
    list_ = untagged_album_list(index_);
    return local_offers(index_, list_);
  }
  void SetUp() override {
    std::lock_guard<std::mutex> lk(enrich_mutex());
    // The state is shared by the whole process; without a reset, a cover refused in one test would
    // also hold back offers in the next.
    enrich_state() = EnrichState{};
  }
  library::Index index_;
  std::vector<UntaggedAlbum> list_;
};

TEST_F(LocalOffers, CoverAndGenreFromACopyOfItsOwn) {
  album(1, "Artist", "Blue", {folder(1, "/m/Blue")}, {"", "", ""});
  // Counted in track order, Blues and Jazz both end at two, but Jazz reaches two at the third
  // track and Blues at the fourth. The "(24-96)" in the title does not stop this album from
  // counting as a copy of "Blue".
  album(2, "Artist", "Blue (24-96)", {folder(2, "/m/Blue HiRes", "folder.png")},
        {"Blues", "Jazz", "Jazz", "Blues", "Unknown"});
  album(3, "ARTIST", "blue", {folder(3, "/m/Blue Filled")}, {"Rock", "Rock", "Rock"}, kFilledGenres);
  const auto o = offers();
  ASSERT_EQ(o.size(), 3u);
  // The key is the lower-case path of the first track, while the offer's folder and targets keep
  // the case of the real path.
  const std::string key = "/m/blue/1.flac";
  EXPECT_EQ(o[0].id, "cover:" + key);
  EXPECT_EQ(o[0].album, "Blue - Artist");
  EXPECT_EQ(o[0].folder, "/m/Blue");
  // The target is named cover whatever the source is called, and takes its extension from the
  // source: folder.png becomes cover.png.
  EXPECT_EQ(o[0].targets, std::vector<std::string>{"/m/Blue/cover.png"});
  EXPECT_EQ(o[0].coverExt, "png");
  EXPECT_EQ(o[0].from, "/m/Blue HiRes/folder.png");
  EXPECT_TRUE(o[0].coverSource.is_folder);
  EXPECT_EQ(o[0].coverNow, "");
  EXPECT_EQ(o[1].id, "genre:" + key);
  EXPECT_EQ(o[1].genre, "Jazz");  // two each: Jazz got there first; filled and placeholder genres not counted
  EXPECT_EQ(o[1].from, "/m/Blue HiRes");
  EXPECT_EQ(o[1].genreTracks.size(), 3u);
  EXPECT_TRUE(o[1].targets.empty());
  // The copy with only filled-in genres wants a cover and no genre.
  EXPECT_EQ(o[2].id, "cover:/m/blue filled/1.flac");
  EXPECT_EQ(o[2].genreNow, "Rock (filled in by the server)");

  // A refused cover is not offered again, while the genre still is.
  {
    // The lock is held just for this block and released before offers() runs again.
    std::lock_guard<std::mutex> lk(enrich_mutex());
    enrich_state().albumLookups[key].coverRefused = true;
  }
  const auto after = offers();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, "genre:" + key);
  EXPECT_EQ(after[1].id, "cover:/m/blue filled/1.flac");
}

TEST_F(LocalOffers, SharedFoldersOfferNothingAndEmbeddedPicturesCount) {
  // Album 1's folder also holds tracks of album 4: no cover offer for it.
  const uint64_t shared = folder(1, "/m/Shared");
  album(1, "A", "One", {shared}, {"", ""});
  album(4, "B", "Other", {shared}, {"Pop"});
  // A copy in a shared folder offers nothing.
  const uint64_t mixed = folder(2, "/m/Mixed", "cover.jpg");
  // This album lacks both cover and genre, and the only copy, album 3, has both; that copy shares
  // its folder with album 6, so neither is offered.
  album(2, "C", "Two", {folder(5, "/m/Two")}, {""});
  album(3, "C", "Two", {mixed}, {"Jazz"});
  album(6, "D", "Mixer", {mixed}, {"Jazz"});
  // A copy whose tracks carry a picture offers their own path, as a jpg.
  album(7, "E", "Three", {folder(7, "/m/Three")}, {"Soul"});
  album(8, "E", "Three", {folder(8, "/m/Three Copy")}, {"Soul"}, 0, true);

  const auto o = offers();
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].id, "cover:/m/three/1.flac");
  EXPECT_EQ(o[0].from, "/m/Three Copy/1.flac");
  // The extension comes from the picture in the tracks' tags, as there is no cover file to take it
  // from.
  EXPECT_EQ(o[0].targets, std::vector<std::string>{"/m/Three/cover.jpg"});
  EXPECT_EQ(o[0].genreNow, "Soul");

  std::string cover_now, genre_now;
  for (const auto& a : list_) {
    if (a.album.folder_path == "/m/Three Copy") {
      album_now(index_, a, cover_now, genre_now);
      EXPECT_EQ(cover_now, "embedded in the tracks");
    }
    if (a.album.folder_path == "/m/Mixed") {
      album_now(index_, a, cover_now, genre_now);
      // Only the file name is reported, not the path.
      EXPECT_EQ(cover_now, "cover.jpg");
    }
  }
  library::Index filled;
  UntaggedAlbum one;
  library::LibraryEntry t;
  t.tags.genres = {"Jazz"};
  t.filled_fields = kFilledGenres;
  // The first track has no genre, so the answer must come from the second one. The index is empty,
  // which leaves the tracks held in the row as the source of the genre.
  one.tracks = {library::LibraryEntry{}, t};
  album_now(filled, one, cover_now, genre_now);
  EXPECT_EQ(genre_now, "Jazz (filled in by the server)");
  // The same string was used for the albums above, so this also checks that an album without a
  // cover clears it.
  EXPECT_EQ(cover_now, "");
}

}  // namespace
