// Unpacking update packages: what a package may hold, and what it may not.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "archive_builder.h"
#include "minisign_fixture.h"
#include "updater/package_archive.h"

namespace tolkaris::shell {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveItem;
using testing::build_tar_gz;

// Builds tar.gz packages in memory, unpacks them into scratch folders and inspects what reaches
// the disk. Accepted packages must keep contents, permissions and links that stay inside the tree.
// Refused ones must fail with an error and, for unsafe entries, leave no part of the application
// behind.
TEST(PackageArchiveTest, UnpacksFilesFoldersModesAndInnerLinks) {
  testing::ScratchDir dir;
  auto items = testing::application_tree("0.3.2");
  // The target is resolved from share/, so it climbs one level and lands on resources/VERSION,
  // still inside the unpacked tree.
  items.push_back(testing::link_item("share/link-to-version", "../resources/VERSION"));
  items.push_back(testing::file_item("resources/setuid-tool", "x", 04755));
  ASSERT_TRUE(unpack_tar_gz(build_tar_gz(items), dir.path()).ok());

  EXPECT_EQ(testing::read_file(dir.path() / "resources/VERSION"), "0.3.2\n");
  EXPECT_EQ(testing::read_file(dir.path() / "share/link-to-version"), "0.3.2\n");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "share/link-to-version"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "bin/tolkaris-ui").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir.path() / "resources/setuid-tool").c_str(), &st), 0);
  // The mask 07000 covers set-user-ID, set-group-ID and the sticky bit; the entry was packed as
  // 04755.
  EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id bits are never unpacked";
}

TEST(PackageArchiveTest, RefusesEntriesThatLeaveTheFolderAndWritesNothing) {
  struct Case {
    const char* name;
    ArchiveItem item;
  };
  // Each row breaks one rule. For instance bin/../../evil climbs two levels after descending one
  // and ends beside the tree, and a link in bin/ to ../../outside does the same through its
  // target.
  const Case cases[] = {
      {"absolute path", testing::file_item("/tmp/tolkaris-evil", "x")},
      {"parent component", testing::file_item("bin/../../evil", "x")},
      {"leading parent", testing::file_item("../evil", "x")},
      {"absolute link", testing::link_item("bin/evil-link", "/etc/passwd")},
      {"link climbing out", testing::link_item("bin/evil-link", "../../outside")},
      {"device", testing::device_item("bin/evil-device")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    auto items = testing::application_tree("0.3.2");
    // The bad entry comes last, after a complete valid application, so an unpacker that checked
    // entries while writing them would already have created bin.
    items.push_back(c.item);
    // Unpacking into a subfolder means a path that climbs one level would still land in the
    // scratch folder.
    const Status unpacked = unpack_tar_gz(build_tar_gz(items), dir.path() / "tree");
    ASSERT_FALSE(unpacked.ok());
    EXPECT_NE(unpacked.error().find("unsafe"), std::string::npos) << unpacked.error();
    EXPECT_FALSE(fs::exists(dir.path() / "tree" / "bin")) << "nothing is written for a refused package";
  }
}

TEST(PackageArchiveTest, RefusesWhatIsNotAWholeTarGz) {
  testing::ScratchDir dir;
  const std::string good = build_tar_gz(testing::application_tree("0.3.2"));
  for (const std::string& data :
       {std::string(), std::string("plain text, not an archive"), good.substr(0, good.size() / 2)}) {
    EXPECT_FALSE(unpack_tar_gz(data, dir.path()).ok());
  }
}

}  // namespace
}  // namespace tolkaris::shell
