/*
 * Builds small trees in a temporary folder, runs scan_folder over them and checks the index it
 * fills: the order of children, what is left out, links, covers and the reuse of an earlier index.
 * A Walk owns the context of one run, and a copy of its index can be handed to the next run as
 * previous, so that unchanged tracks come from there. When defer_entries is set,
 * place_deferred_entries has to run before entries are looked up. The files_read count, the
 * fingerprint and the process-wide open counter show how much work a run did.
 */
#include <gtest/gtest.h>

#include "platform/fs/random_access_file.h"
#include "server/library/folder_walk.h"
#include "server/library/library_ids.h"
#include "server/library/library_state.h"
#include "server/library/music_folders.h"
#include "tests/server/library/scan/scan_fixture.h"

namespace {

using namespace library;
using scantest::MusicTree;

// One finished walk. The entries that at() points to belong to ctx.index, so they can be used only
// while this Walk lives.
struct Walk {
  ScanContext ctx;
  uint64_t root = 0;
  const LibraryEntry* at(const std::string& path) const { return find_track(ctx.index, path_id(path)); }
  // Gives the names in the stored order of children, which is what the order tests compare. A path
  // that is not in the index gives an empty list, so the comparison fails instead of the test
  // crashing.
  std::vector<std::string> child_names(const std::string& path) const {
    std::vector<std::string> out;
    const LibraryEntry* e = at(path);
    if (!e) return out;
    for (uint64_t id : e->children) out.push_back(find_track(ctx.index, id)->name);
    return out;
  }
};

// The context must be complete before scan_folder runs: previous decides which tracks can be taken
// over, and music_folders decides which links are followed.
Walk walk(const MusicTree& tree, std::shared_ptr<const Index> previous = nullptr) {
  Walk w;
  w.ctx.previous = std::move(previous);
  w.ctx.music_folders = real_folder_paths({tree.root()});
  w.root = scan_folder(w.ctx, tree.root(), "root", 0, 0);
  return w;
}

TEST(FolderWalk, OrderOfFoldersAndTracks) {
  MusicTree t;
  for (const char* n : {"track10.flac", "track2.flac", "Track1.flac"}) t.flac(std::string("Plain/") + n);
  // Disc 0 counts as disc 1. The tracks then sort as z (1, 1), x (1, 2) and y (2, 1), while a
  // plain sort by disc number would put x first.
  t.flac("Numbered/x.flac", {"DISCNUMBER=0", "TRACKNUMBER=2"});
  t.flac("Numbered/y.flac", {"DISCNUMBER=2", "TRACKNUMBER=1"});
  t.flac("Numbered/z.flac", {"DISCNUMBER=1", "TRACKNUMBER=1"});
  // One track without a number: the whole folder goes by file name.
  t.flac("Mixed/b.flac", {"TRACKNUMBER=1"});
  t.flac("Mixed/a.flac");
  t.flac("Mixed/CD 10/1.flac");
  t.flac("Mixed/CD 2/1.flac");
  Walk w = walk(t);
  EXPECT_EQ(w.child_names(t.at("Plain")), (std::vector<std::string>{"Track1", "track2", "track10"}));
  EXPECT_EQ(w.child_names(t.at("Numbered")), (std::vector<std::string>{"z", "x", "y"}));
  // Subfolders come before tracks, and CD 2 before CD 10 by value. Among the tracks a precedes b
  // although only b has a number.
  EXPECT_EQ(w.child_names(t.at("Mixed")), (std::vector<std::string>{"CD 2", "CD 10", "a", "b"}));
  EXPECT_EQ(w.child_names(t.root()), (std::vector<std::string>{"Mixed", "Numbered", "Plain"}));
  EXPECT_EQ(w.ctx.index.track_count, 10u);
  // The root counts too: root, Plain, Numbered, Mixed and the two CD folders make six.
  EXPECT_EQ(w.ctx.index.folder_count, 6u);
  EXPECT_EQ(w.ctx.files_read, 10u);
  const LibraryEntry* x = w.at(t.at("Numbered/x.flac"));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->facts.sample_rate, 44100u);
  EXPECT_EQ(x->tags.track_number, 2u);
}

TEST(FolderWalk, WhatIsLeftOut) {
  MusicTree t;
  t.flac("A/.hidden.flac");
  t.flac("A/.Hidden Folder/1.flac");
  t.flac("A/song.flac");
  t.flac("A/.flac");
  t.flac("A/a.b.flac");
  t.file("A/notes.txt", "x");
  t.file("OnlyCover/cover.jpg", "jpg");
  std::filesystem::create_directory_symlink(t.root(), t.at("A/loop"));  // a link loop
  std::filesystem::create_symlink(t.at("A/missing"), t.at("A/broken.flac"));
  // The byte 0xFF cannot occur in UTF-8, so this name is not valid text although the file itself
  // is a proper FLAC.
  t.file("A/bad\xff name.flac", scantest::flac_bytes({}));
  std::string deep = "Deep";
  for (int i = 1; i <= 65; ++i) deep += "/d";
  t.flac(deep + "/too-deep.flac");
  // This track lies within the depth limit and keeps Deep in the index, since a folder without any
  // track below it gets no entry.
  t.flac("Deep/d/ok.flac");

  LibraryState& s = library_state();
  // The counter belongs to the process-wide state, so what earlier walks added has to be cleared
  // before the exact count below.
  s.files_seen_counter = 0;
  Walk w = walk(t);
  EXPECT_EQ(w.child_names(t.at("A")), (std::vector<std::string>{"a.b", "song"}));
  EXPECT_EQ(w.at(t.at("A/a.b.flac"))->extension, "flac");
  // Holding a cover is not enough for an entry; the image is still counted as a file seen.
  EXPECT_EQ(w.at(t.at("OnlyCover")), nullptr);
  EXPECT_EQ(w.child_names(t.root()), (std::vector<std::string>{"A", "Deep"}));
  EXPECT_EQ(w.ctx.index.track_count, 3u);
  // Counted: song, a.b.flac, notes.txt, cover.jpg and ok.flac. Dot-files are hidden, the
  // bad name and the broken link are skipped, and the 65th level is never listed.
  EXPECT_EQ(s.files_seen_counter.load(), 5u);
}

// A link in a music folder is followed only when it leads back into a library folder:
// one to a file of the machine is neither a track nor a cover.
TEST(FolderWalk, LinksAreFollowedOnlyIntoTheLibraryFolders) {
  MusicTree t;
  testsupport::TempDir elsewhere;
  testsupport::write_text(elsewhere.file("passwd"), "root:x:0:0:root:/root:/bin/sh\n");
  testsupport::write_text(elsewhere.file("real.flac"), scantest::flac_bytes({"TITLE=outside"}));
  t.flac("A/song.flac");
  t.flac("B/other.flac");
  std::filesystem::create_symlink(elsewhere.file("passwd"), t.at("A/etc.flac"));
  std::filesystem::create_symlink(elsewhere.file("real.flac"), t.at("A/out.flac"));
  // A relative link is resolved from the folder that holds it. Two steps up from A leave the tree
  // and reach the other temporary folder beside it.
  std::filesystem::create_symlink("../../" + elsewhere.path.filename().string() + "/real.flac", t.at("A/up.flac"));
  // The name folder.jpg would make this the cover if the link were followed, so the empty
  // cover_path below shows that covers obey the same rule as tracks.
  std::filesystem::create_symlink(elsewhere.file("passwd"), t.at("A/folder.jpg"));
  std::filesystem::create_symlink(t.at("B/other.flac"), t.at("A/in.flac"));
  std::filesystem::create_symlink("../B/other.flac", t.at("A/relative.flac"));
  Walk w = walk(t);
  EXPECT_EQ(w.child_names(t.at("A")), (std::vector<std::string>{"in", "relative", "song"}));
  EXPECT_EQ(w.at(t.at("A"))->extras.get().cover_path, "");
  EXPECT_EQ(w.at(t.at("A/etc.flac")), nullptr);

  // Another library folder counts as inside.
  ScanContext both;
  both.music_folders = real_folder_paths({t.at("A"), elsewhere.path.string()});
  // Only A is walked, yet out.flac is accepted because its target lies in another listed folder.
  // The rule looks at the whole list, not at the folder where the walk starts.
  scan_folder(both, t.at("A"), "A", 0, 0);
  const LibraryEntry* out = find_track(both.index, path_id(t.at("A/out.flac")));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->tags.title, "outside");
  EXPECT_EQ(find_track(both.index, path_id(t.at("A/in.flac"))), nullptr);  // B is not a library folder here
}

TEST(FolderWalk, CoverChoice) {
  // The cover field names the expected image, or is empty when none qualifies; ext is its
  // extension in lower case, as FOLDER.JPG gives jpg.
  struct Case {
    std::vector<std::pair<std::string, size_t>> images;
    const char* cover;
    const char* ext;
  };
  // Without a folder or cover image, the 3000-byte back.png beats the 2000-byte scan1.jpg. A known
  // name outweighs size: FOLDER.JPG with 10 bytes beats cover.png with 3000. Folder also goes
  // before cover, and case plays no part.
  const Case cases[] = {
      {{{"scan1.jpg", 2000}, {"back.png", 3000}}, "back.png", "png"},
      {{{"FOLDER.JPG", 10}, {"cover.png", 3000}}, "FOLDER.JPG", "jpg"},
      {{{"cover.jpg", 10}, {"Folder.png", 5}}, "Folder.png", "png"},
      {{{"notes.gif", 10}}, "", ""},
  };
  for (const Case& c : cases) {
    MusicTree t;
    t.flac("Album/01.flac");
    for (const auto& [name, size] : c.images) t.file("Album/" + name, std::string(size, 'i'));
    Walk w = walk(t);
    const LibraryEntry* album = w.at(t.at("Album"));
    ASSERT_NE(album, nullptr);
    EXPECT_EQ(album->extras.get().cover_path, *c.cover ? t.at(std::string("Album/") + c.cover) : "");
    EXPECT_EQ(album->extras.get().cover_extension, c.ext);
    // The track has no art of its own here, so the search leads to its folder. Pointers are
    // compared, so holder must be the very entry in this index and not an equal copy.
    CoverArt art = find_cover_art(w.ctx.index, *w.at(t.at("Album/01.flac")));
    EXPECT_EQ(art.holder, *c.cover ? album : nullptr);
  }
}

TEST(FolderWalk, UnchangedTracksAreTakenOverWithoutOpeningThem) {
  MusicTree t;
  t.flac("A/1.flac", {"TITLE=one"});
  t.flac("A/2.flac", {"TITLE=two"});
  t.flac("A/3.flac", {"TITLE=three"});
  Walk first = walk(t);
  auto previous = std::make_shared<const Index>(first.ctx.index);

  // The counter only ever matters as a difference: it is read before the walk, and an equal value
  // afterwards means that not one file was opened through it.
  uint64_t opens = platform::random_access_open_count();
  Walk same = walk(t, previous);
  EXPECT_EQ(platform::random_access_open_count(), opens);
  EXPECT_EQ(same.ctx.files_read, 0u);
  EXPECT_EQ(same.ctx.fingerprint, first.ctx.fingerprint);
  EXPECT_EQ(same.at(t.at("A/2.flac"))->tags.title, "two");

  // A changed size and a renamed file are read again.
  t.flac("A/1.flac", {"TITLE=one, longer"});
  // The rename leaves size and content alone, but ids come from paths, so previous has no track
  // under the new one. Together with the longer 1.flac that makes two files read, while 2.flac is
  // taken over.
  std::filesystem::rename(t.at("A/3.flac"), t.at("A/4.flac"));
  Walk changed = walk(t, previous);
  EXPECT_EQ(changed.ctx.files_read, 2u);
  EXPECT_NE(changed.ctx.fingerprint, first.ctx.fingerprint);
  EXPECT_EQ(changed.at(t.at("A/1.flac"))->tags.title, "one, longer");
}

TEST(FolderWalk, DeferringWalkPlacesWhatAPlainWalkBuilds) {
  MusicTree t;
  t.flac("A/1.flac", {"TITLE=one", "TRACKNUMBER=2"});
  t.flac("A/2.flac", {"TITLE=two", "TRACKNUMBER=1"});
  t.flac("A/3.flac", {"TITLE=three", "TRACKNUMBER=3"});
  t.flac("B/x.flac", {"TITLE=x"});
  t.file("B/cover.jpg", "jpg");
  Walk first = walk(t);
  auto previous = std::make_shared<const Index>(first.ctx.index);
  // Does the same as walk(t, previous) except for defer_entries. It captures by reference, so each
  // call sees the tree as it stands at that moment.
  auto deferred = [&] {
    Walk w;
    w.ctx.previous = previous;
    w.ctx.defer_entries = true;
    w.ctx.music_folders = real_folder_paths({t.root()});
    w.root = scan_folder(w.ctx, t.root(), "root", 0, 0);
    return w;
  };

  // Unchanged: nothing is copied until the entries are placed, and then all of them.
  Walk same = deferred();
  EXPECT_TRUE(same.ctx.index.entries.empty());
  EXPECT_EQ(same.ctx.files_read, 0u);
  EXPECT_EQ(same.ctx.fingerprint, first.ctx.fingerprint);
  EXPECT_EQ(same.root, first.root);
  place_deferred_entries(same.ctx);
  EXPECT_EQ(same.ctx.index.entries, first.ctx.index.entries);
  // Every track in A has a number, so file 2 with track number 1 comes before file 1 with number
  // 2.
  EXPECT_EQ(same.child_names(t.at("A")), (std::vector<std::string>{"2", "1", "3"}));

  // Changed, added and removed tracks: the same index as a walk that copies as it goes.
  t.flac("A/1.flac", {"TITLE=one, longer", "TRACKNUMBER=4"});
  t.flac("A/0.flac", {"TITLE=zero", "TRACKNUMBER=9"});
  std::filesystem::remove(t.at("B/x.flac"));
  t.flac("C/y.flac", {"TITLE=y"});
  Walk plain = walk(t, previous);
  Walk changed = deferred();
  EXPECT_EQ(changed.ctx.files_read, plain.ctx.files_read);
  // Read are A/1.flac for its new size, and A/0.flac and C/y.flac because they are new.
  EXPECT_EQ(changed.ctx.files_read, 3u);
  EXPECT_EQ(changed.ctx.fingerprint, plain.ctx.fingerprint);
  place_deferred_entries(changed.ctx);
  EXPECT_EQ(changed.ctx.index.entries, plain.ctx.index.entries);
  EXPECT_EQ(changed.ctx.index.track_count, 5u);
  // The folders are the root, A and C. B has lost its only track, and the cover left in it does
  // not keep it in the index.
  EXPECT_EQ(changed.ctx.index.folder_count, 3u);
  EXPECT_EQ(changed.child_names(t.at("A")), (std::vector<std::string>{"2", "3", "1", "0"}));
  EXPECT_EQ(changed.at(t.at("A/1.flac"))->tags.title, "one, longer");
}

TEST(FolderWalk, DeferringWalkDropsAFolderWalkedTwiceAndDoesNotRelyOnTheOrderOfThePreviousIndex) {
  MusicTree t;
  t.flac("A/1.flac", {"TITLE=one", "TRACKNUMBER=1"});
  t.flac("A/2.flac", {"TITLE=two", "TRACKNUMBER=2"});
  t.flac("B/3.flac", {"TITLE=three"});
  // The library folders are the root and A inside it: A's tracks are met twice.
  auto walk_both = [&](std::shared_ptr<const Index> previous, bool defer) {
    Walk w;
    w.ctx.previous = std::move(previous);
    w.ctx.defer_entries = defer;
    w.ctx.music_folders = real_folder_paths({t.root()});
    w.root = scan_folder(w.ctx, t.root(), "root", 0, 0);
    // The walk of the root has already indexed A, so this second walk must return 0 and leave
    // nothing behind for the placing step to add again.
    EXPECT_EQ(scan_folder(w.ctx, t.at("A"), "A", 0, 0), 0u);
    place_deferred_entries(w.ctx);
    return w;
  };
  Walk plain = walk_both(nullptr, false);
  ASSERT_EQ(plain.ctx.index.track_count, 3u);
  auto previous = std::make_shared<const Index>(plain.ctx.index);

  // The same index in the opposite order: tracks are no longer beside their folder.
  auto reversed = std::make_shared<Index>();
  // These pointers lead into plain's entries, which must stay unchanged until the loop below has
  // copied each entry into the reversed index.
  std::vector<const LibraryEntry*> order;
  for (const auto& [id, e] : plain.ctx.index.entries) order.push_back(&e);
  for (auto it = order.rbegin(); it != order.rend(); ++it) reversed->entries.emplace((*it)->id, **it);

  for (const std::shared_ptr<const Index>& before : {previous, std::shared_ptr<const Index>(reversed)}) {
    Walk again = walk_both(before, true);
    // With the reversed index, too, every track must still be found in previous; a single miss
    // would show up here as a file read.
    EXPECT_EQ(again.ctx.files_read, 0u);
    EXPECT_EQ(again.ctx.fingerprint, plain.ctx.fingerprint);
    EXPECT_EQ(again.ctx.index.track_count, 3u);
    EXPECT_EQ(again.ctx.index.entries, plain.ctx.index.entries);
  }
}

TEST(FolderWalk, SameFolderTwiceDropsTheSecondWalk) {
  MusicTree t;
  t.flac("A/1.flac");
  ScanContext ctx;
  EXPECT_NE(scan_folder(ctx, t.root(), "root", 0, 0), 0u);
  size_t entries = ctx.index.entries.size();
  // A result of 0 means that the walk added no folder, be it because the folder is already indexed
  // or, as below, because it does not exist.
  EXPECT_EQ(scan_folder(ctx, t.root(), "root", 0, 0), 0u);
  EXPECT_EQ(ctx.index.entries.size(), entries);
  EXPECT_EQ(scan_folder(ctx, t.at("missing"), "missing", 0, 0), 0u);
}

}  // namespace
