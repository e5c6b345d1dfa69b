// The folder picker's levels over a temporary tree, and the roots from mount tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "server/setup/folder_browser.h"
#include "shared/setup/setup_http.h"
#include "tests/server/setup/setup_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(FolderBrowser, ListsPlainFoldersInNaturalOrderWithTheirParent) {
  testsupport::TempDir dir;
  const std::string root = dir.file("Music");
  // The names are picked for the ordering and filtering rules: numbers of one and two digits, a
  // lower-case initial, a dot folder, and quotes that need escaping in JSON.
  for (const char* d : {"Disc 10", "Disc 2", "disc 3", ".hidden", "Album \"Q\""}) fs::create_directories(root + "/" + d);
  // Neither a plain file nor a link to a folder may turn up in the list, even though the link
  // leads to a real folder.
  testsupport::write_text(root + "/notes.txt", "x");
  fs::create_directory_symlink(root + "/Disc 2", root + "/link");
  std::string out;
  // The trailing slashes must be gone from the path and must not upset the parent.
  ASSERT_TRUE(folder_list_json(root + "//", out));
  // Numbers compare by value and letters without case: Disc 2, disc 3, Disc 10. Plain byte order
  // would put Disc 10 before Disc 2 and disc 3 last.
  EXPECT_EQ(out, "{\"path\":" + quote_json(root) + ",\"parent\":" + quote_json(dir.path.string()) +
                     ",\"dirs\":[\"Album \\\"Q\\\"\",\"Disc 2\",\"disc 3\",\"Disc 10\"]}");
  ASSERT_TRUE(folder_list_json("/", out));
  // The parent of "/" is an empty string, which is the very path the route answers with the drive
  // list. Only the start is compared, since the folders below it depend on the machine.
  EXPECT_EQ(out.rfind("{\"path\":\"/\",\"parent\":\"\",\"dirs\":[", 0), 0u);
  ASSERT_TRUE(folder_list_json("/tmp", out));
  EXPECT_EQ(out.rfind("{\"path\":\"/tmp\",\"parent\":\"/\",", 0), 0u);
  // A path must be absolute and free of "." and ".." parts. Two of these would resolve to existing
  // folders and are refused all the same, as are a file, an absent folder, a control character and
  // a double slash at the front.
  for (const std::string& bad : {std::string("Music"), root + "/../Music", root + "/./Disc 2", root + "/notes.txt",
                                 root + "/none", std::string("/tmp\n"), std::string("//server/share/..")}) {
    EXPECT_FALSE(folder_list_json(bad, out)) << bad;
  }
}

TEST(FolderBrowser, RouteAnswersDriveListFoldersAndRefusals) {
  SetupSite site;
  auto c = site.client();
  // An empty path asks for the drive list. Its parent is null rather than a string, so there is no
  // level above it.
  auto drives = c.Get("/api/folders?path=", kSetup);
  ASSERT_TRUE(drives);
  EXPECT_EQ(drives->body.rfind("{\"path\":\"\",\"parent\":null,\"drives\":[{\"path\":\"/\",\"name\":\"/\",", 0), 0u);
  // The fixture creates the music folder, so this path does lead to an existing one; it is refused
  // for its form, and the error repeats it as sent.
  auto up = c.Get("/api/folders?path=" + httplib::detail::encode_query_param(site.dir.file("music/..")), kSetup);
  EXPECT_EQ(up->status, 404);
  EXPECT_EQ(up->body, "{\"ok\":false,\"error\":" + quote_json("can't open " + site.dir.file("music/..")) + "}");
}

TEST(FolderBrowser, RootsFromTheMountTable) {
  // In a mountinfo line a lone "-" ends a varying number of optional fields such as shared:1; the
  // file system type and the source come after it. A space in a mount point is written as \040.
  const std::string text =
      "22 1 0:21 / / rw - overlay overlay rw\n"
      "23 22 8:1 / /mnt/My\\040Disk rw,relatime shared:1 - ext4 /dev/sdb1 rw\n"
      "24 22 0:5 / /proc rw - proc proc rw\n"
      "25 22 0:40 / /media/nas rw - nfs4 server:/export rw\n"
      "26 22 8:2 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "27 22 0:30 / /run/user/0 rw - tmpfs tmpfs rw\n"
      "28 22 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
      "garbage\n";
  auto lines = platform::parse_mountinfo(text);
  // Seven of the eight lines parse; "garbage" is dropped without spoiling the others.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1].mount_point, "/mnt/My Disk");
  EXPECT_EQ(lines[1].source, "/dev/sdb1");
  std::vector<std::string> kept;
  // Only the ext4 disk stays. The overlay root, proc, the network share, tmpfs and the squashfs
  // loop image go, and so does /boot/efi although it lies on a real partition.
  for (const auto& l : lines)
    if (platform::is_local_disk_mount(l)) kept.push_back(l.mount_point);
  EXPECT_EQ(kept, std::vector<std::string>{"/mnt/My Disk"});

  // Sizes are shown in units of 10^9 bytes: 2000000000 gives 2.000000, where units of 2^30 would
  // give about 1.86. A volume with both sizes 0 is still listed.
  std::vector<platform::Volume> v = {{"/", "", platform::VolumeKind::kLocalDisk, 2000000000, 500000000},
                                     {"/mnt/usb", "STICK", platform::VolumeKind::kRemovable, 0, 0}};
  EXPECT_EQ(drive_list_json_of(v),
            "{\"path\":\"\",\"parent\":null,\"drives\":[{\"path\":\"/\",\"name\":\"/\",\"label\":\"\",\"kind\":"
            "\"Local disk\",\"totalGb\":2.000000,\"freeGb\":0.500000},{\"path\":\"/mnt/usb\",\"name\":\"/mnt/usb\","
            "\"label\":\"STICK\",\"kind\":\"Removable drive\",\"totalGb\":0.000000,\"freeGb\":0.000000}]}");
}

}  // namespace
