// Opens inside a guarded folder: links and ".." planted in it lead nowhere, with openat2 and with
// the part-by-part walk of kernels without it; the file-name helpers and OsFile go the same way.

#include "platform/guarded_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/filenames.h"
#include "platform/osfile.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// d1 is the guarded data folder; "outside" holds what no open through d1 may reach.
//   d1/Sub/OK.TXT          a plain file
//   d1/LEAK.DBF   -> outside/secret.dbf
//   d1/NEW.DBF    -> outside/made.dbf (dangling: creating through it would make the file)
//   d1/Print      -> outside              a folder that is a link
//   d1/Sub/INNER  -> ../Sub/OK.TXT        a link that stays inside is refused as well
class GuardedOpenTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    UseOpenat2ForGuardedOpens(GetParam());
    fs::create_directories(d1_ + "/Sub");
    fs::create_directories(outside_);
    Write(d1_ + "/Sub/OK.TXT", "fine");
    Write(outside_ + "/secret.dbf", "secret");
    fs::create_symlink(outside_ + "/secret.dbf", d1_ + "/LEAK.DBF");
    fs::create_symlink(outside_ + "/made.dbf", d1_ + "/NEW.DBF");
    fs::create_symlink(outside_, d1_ + "/Print");
    fs::create_symlink("../Sub/OK.TXT", d1_ + "/Sub/INNER");
    // Registered through a link of its own: the canonical form is guarded too.
    fs::create_symlink(d1_, root_ / "alias");
    SetGuardedFolders({root_ / "alias"});
  }
  void TearDown() override {
    SetGuardedFolders({});
    UseOpenat2ForGuardedOpens(true);
  }
  // errno of a failed open, 0 for a success.
  static int OpenError(const std::string& path, int flags) {
    const int fd = OpenGuarded(path, flags, 0664);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
  }

  TempDir root_;
  const std::string d1_ = root_ / "d1";
  const std::string outside_ = root_ / "outside";
};

TEST_P(GuardedOpenTest, LinksAndDotDotInsideTheFolderAreRefused) {
  const std::string alias = root_ / "alias";
  struct Case {
    std::string path;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {d1_ + "/Sub/OK.TXT", O_RDONLY, 0},
      {alias + "/Sub/OK.TXT", O_RDWR, 0},
      {d1_ + "//Sub/./OK.TXT", O_RDONLY, 0},
      {d1_ + "/Sub/FRESH.TXT", O_WRONLY | O_CREAT, 0},
      {d1_ + "/Sub", O_RDONLY | O_DIRECTORY, 0},
      {d1_ + "/LEAK.DBF", O_RDONLY, ELOOP},
      {alias + "/LEAK.DBF", O_RDWR, ELOOP},
      {d1_ + "/NEW.DBF", O_RDWR | O_CREAT, ELOOP},
      {d1_ + "/Print/secret.dbf", O_RDONLY, ELOOP},
      {d1_ + "/Print/KP1.L00", O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
      {d1_ + "/Print", O_RDONLY | O_DIRECTORY, ELOOP},
      {d1_ + "/Sub/INNER", O_RDONLY, ELOOP},
      {d1_ + "/Sub/../../outside/secret.dbf", O_RDONLY, EXDEV},
      {d1_ + "/Sub/../Sub/OK.TXT", O_RDONLY, EXDEV},
      // Outside every guarded folder the system's own rules apply.
      {outside_ + "/secret.dbf", O_RDONLY, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(OpenError(c.path, c.flags), c.error) << c.path;
  EXPECT_FALSE(fs::exists(outside_ + "/made.dbf"));
  EXPECT_FALSE(fs::exists(outside_ + "/KP1.L00"));
  EXPECT_TRUE(fs::exists(d1_ + "/Sub/FRESH.TXT"));

  int dir = OpenGuardedFolder(d1_ + "/Print");
  EXPECT_EQ(dir, -1);
  EXPECT_EQ(errno, ELOOP);
  dir = OpenGuardedFolder(d1_ + "/Sub");
  ASSERT_GE(dir, 0);
  ::close(dir);
}

TEST_P(GuardedOpenTest, FileHelpersAndTableOpensStayInsideTheFolder) {
  // Listing, deleting and renaming through the linked folder reach nothing outside.
  Write(outside_ + "/KP1.001", "job");
  EXPECT_TRUE(FindFiles(d1_ + "/Print", "*").empty());
  EXPECT_FALSE(DeleteFileCi(d1_ + "/Print/KP1.001"));
  EXPECT_FALSE(RenameFileCi(d1_ + "/Print/KP1.001", d1_ + "/Print/KP1.002"));
  EXPECT_FALSE(RenameFileCi(d1_ + "/Sub/OK.TXT", d1_ + "/Print/OK.TXT"));
  EXPECT_TRUE(fs::exists(outside_ + "/KP1.001"));
  EXPECT_FALSE(fs::exists(outside_ + "/OK.TXT"));
  // A link itself may be removed: that changes nothing outside.
  EXPECT_TRUE(DeleteFileCi(d1_ + "/leak.dbf"));
  EXPECT_EQ(ReadFileText(outside_ + "/secret.dbf"), "secret");
  ASSERT_TRUE(RenameFileCi(d1_ + "/Sub/ok.txt", d1_ + "/Sub/MOVED.TXT"));
  EXPECT_EQ(ReadFileText(d1_ + "/Sub/MOVED.TXT"), "fine");

  fs::create_symlink(outside_ + "/secret.dbf", d1_ + "/LEAK.DBF");
  for (bool writable : {false, true}) {
    for (bool shared : {false, true}) {
      try {
        OsFile::Open(d1_ + "/LEAK.DBF", writable, shared);
        ADD_FAILURE() << "opened through the link";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
        EXPECT_NE(std::string(e.what()).find("not followed"), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_THROW(OsFile::Create(d1_ + "/Print/T.DBF"), std::system_error);
  EXPECT_THROW(OsFile::Create(d1_ + "/NEW.DBF"), std::system_error);
  EXPECT_FALSE(fs::exists(outside_ + "/T.DBF"));
  EXPECT_FALSE(fs::exists(outside_ + "/made.dbf"));
  EXPECT_EQ(ReadFileText(outside_ + "/secret.dbf"), "secret");

  // The tail and whole-file helpers go through the same door.
  EXPECT_FALSE(ReadGuardedTail(d1_ + "/LEAK.DBF", 100));
  EXPECT_FALSE(WriteGuardedFile(d1_ + "/Print/x.txt", "x"));
  EXPECT_EQ(ReadGuardedTail(d1_ + "/Sub/MOVED.TXT", 3), std::optional<std::string>("ine"));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, GuardedOpenTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Openat2" : "Walk"; });

}  // namespace
}  // namespace kelvane
