#include "platform/osfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::TempDir;

class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteBytes(path_, {'a', 'b', 'c'}); }
  TempDir dir_;
  std::string path_ = dir_ / "T.DBF";
};

TEST_F(OsFileTest, ReadsWritesAtOffsetsAndTruncates) {
  OsFile f = OsFile::Open(path_, true, true);
  char buf[8] = {};
  EXPECT_EQ(f.ReadAt(1, buf, 8), 2);  // short read at the end of the file
  EXPECT_EQ(std::string(buf, 2), "bc");
  ASSERT_TRUE(f.WriteAt(5, "XY", 2));
  EXPECT_EQ(f.Size(), 7);
  ASSERT_TRUE(f.Truncate(2));
  EXPECT_EQ(f.Size(), 2);
  EXPECT_TRUE(f.Sync());
  EXPECT_TRUE(f.Close());
}

TEST_F(OsFileTest, MissingFileRaisesSystemError) {
  EXPECT_THROW(OsFile::Open(dir_ / "none.dbf", false, true), std::system_error);
}

// Share modes (flock and the byte at 0x7FFFFFFF); two handles of one process conflict like two
// programs, because both kinds of lock belong to the open file description.
TEST_F(OsFileTest, ShareModes) {
  struct Case {
    bool first_shared, first_writable, second_shared, second_writable, second_opens;
  } cases[] = {
      {true, true, true, true, true},     // shared + shared
      {false, true, true, true, false},   // exclusive keeps a shared open out
      {true, true, false, true, false},   // and a shared open keeps an exclusive one out
      {false, true, false, true, false},  // exclusive + exclusive
      {false, false, true, true, false},  // an exclusive read-only open keeps others out too
      {true, false, true, true, true},    // a shared read-only one does not
  };
  for (const Case& c : cases) {
    OsFile first = OsFile::Open(path_, c.first_writable, c.first_shared);
    if (c.second_opens) {
      EXPECT_NO_THROW(OsFile::Open(path_, c.second_writable, c.second_shared));
    } else {
      EXPECT_THROW(OsFile::Open(path_, c.second_writable, c.second_shared), ESharingViolation);
    }
  }
  // Closed handles leave nothing behind.
  EXPECT_NO_THROW(OsFile::Open(path_, true, false));
}

// A Clipper-compatible program on Linux keeps its share mode with flock(2) only: it must see
// ours, and ours must see its. `other` is that program's descriptor of the file.
TEST_F(OsFileTest, ShareModesMeetFlockOfOtherPrograms) {
  struct Descriptor {
    int fd;
    explicit Descriptor(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {}
    ~Descriptor() { ::close(fd); }
    bool Flock(int op) { return ::flock(fd, op | LOCK_NB) == 0; }
  };
  struct Case {
    bool shared, writable, other_shares;
  } cases[] = {
      {true, true, true},
      {true, false, true},
      {false, true, false},
      {false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shared) + std::to_string(c.writable));
    OsFile ours = OsFile::Open(path_, c.writable, c.shared);
    Descriptor other(path_);
    EXPECT_EQ(other.Flock(LOCK_SH), c.other_shares);
    ::flock(other.fd, LOCK_UN);
    EXPECT_FALSE(other.Flock(LOCK_EX));  // no open of ours lets another program in exclusively
  }
  Descriptor other(path_);
  ASSERT_TRUE(other.Flock(LOCK_SH));
  EXPECT_NO_THROW(OsFile::Open(path_, true, true));
  EXPECT_THROW(OsFile::Open(path_, true, false), ESharingViolation);
  EXPECT_THROW(OsFile::Create(path_), ESharingViolation);
  ASSERT_TRUE(other.Flock(LOCK_EX));  // converts its lock
  EXPECT_THROW(OsFile::Open(path_, false, true), ESharingViolation);
  EXPECT_EQ(testing::ReadBytes(path_).size(), 3u);
}

TEST_F(OsFileTest, CreateNeverCutsAFileInUse) {
  OsFile reader = OsFile::Open(path_, false, true);
  EXPECT_THROW(OsFile::Create(path_), ESharingViolation);
  EXPECT_EQ(testing::ReadBytes(path_).size(), 3u);
  reader.Close();
  OsFile created = OsFile::Create(path_);
  EXPECT_EQ(created.Size(), 0);
}

TEST_F(OsFileTest, RangeLocksConflictBetweenHandlesAndAreProbed) {
  OsFile a = OsFile::Open(path_, true, true);
  OsFile b = OsFile::Open(path_, true, true);
  ASSERT_TRUE(a.TryLock(1000000007, 1, true));
  EXPECT_FALSE(b.TryLock(1000000007, 1, true));
  EXPECT_TRUE(b.TryLock(1000000008, 1, true));
  auto conflict = b.Probe(1000000000, 100, true);
  ASSERT_TRUE(conflict.has_value());
  EXPECT_EQ(conflict->offset, 1000000007u);
  EXPECT_EQ(conflict->length, 1u);
  EXPECT_TRUE(conflict->exclusive);
  ASSERT_TRUE(a.Unlock(1000000007, 1));
  EXPECT_FALSE(b.Probe(1000000007, 1, true).has_value());
}

// A range over the share-mode byte is locked around it, so unlocking it never drops the
// share mode and a shared opener elsewhere does not make it fail.
TEST_F(OsFileTest, RangeOverShareModeByteLeavesItAlone) {
  OsFile a = OsFile::Open(path_, true, true);
  OsFile other = OsFile::Open(path_, false, true);  // holds a read lock on the byte
  ASSERT_TRUE(a.TryLock(0x40000000, 0xB0000000, true));
  auto at_byte = other.Probe(OsFile::kShareModeOffset, 1, true);
  ASSERT_TRUE(at_byte.has_value());
  EXPECT_FALSE(at_byte->exclusive);  // still only the share-mode read lock
  ASSERT_TRUE(other.Probe(0x80000000, 1, false).has_value());
  ASSERT_TRUE(a.Unlock(0x40000000, 0xB0000000));
  other.Close();
  EXPECT_THROW(OsFile::Open(path_, true, false), ESharingViolation);  // a's byte is still held
}

}  // namespace
}  // namespace kelvane
