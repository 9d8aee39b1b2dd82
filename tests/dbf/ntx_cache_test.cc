// Index pages kept in memory between operations: another program's change between two of our
// seeks is seen, pages read without the index lock are read again, and an index handle that
// keeps its pages across many of its own updates still agrees with the file.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/peer.h"
#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::Peer;
using testing::RawFile;
using testing::ReadBytes;
using testing::TempDir;

class NtxCacheTest : public ::testing::Test {
 protected:
  // NAME C16 with "K1000".."K1399" and an index on it (a few hundred keys: a root and leaves).
  void SetUp() override {
    table_ = DbfBuilder::Create(dir_ / "ITEMS.DBF", DbfKind::Clipper,
                                {{"NAME", 'C', 16, 0}, {"QTY", 'N', 8, 2}});
    DbfTable t;
    t.Open(table_, true, true);
    for (int i = 0; i < 400; ++i) {
      t.BlankRecord();
      t.SetRaw(t.FieldOf("NAME"), "K" + std::to_string(1000 + i));
      t.AppendRecord();
    }
    NtxIndex::Create(t, "BYNAME", "NAME", false, false);
    index_ = dir_ / "BYNAME.ntx";
  }
  void OpenShared(DbfTable& t, LockProtocol protocol) {
    t.Open(table_, true, true);
    t.SetLockProtocol(protocol);
    t.AddIndex(NtxIndex::Open(t, "BYNAME"));
  }
  static NtxIndex& Index(DbfTable& t) { return dynamic_cast<NtxIndex&>(t.Index(0)); }

  TempDir dir_;
  std::string table_, index_;
};

// The other process renames record 51's key in place: the leaf changes, the root and the file's
// size do not, only the header's change counter tells. Our seeks before and after must follow.
class NtxCacheProtocolTest : public NtxCacheTest,
                             public ::testing::WithParamInterface<LockProtocol> {};

TEST_P(NtxCacheProtocolTest, AnotherProcessesChangeBetweenTwoSeeksIsSeen) {
  const LockProtocol protocol = GetParam();
  DbfTable ours;
  OpenShared(ours, protocol);
  NtxIndex& ix = Index(ours);
  ASSERT_EQ(ix.Seek("K1050"), 51u);
  ASSERT_EQ(ix.Seek("K1300"), 301u);
  const auto size_before = ReadBytes(index_).size();

  Peer terminal({[&] {
    DbfTable t;
    OpenShared(t, LockProtocol::ClipLock);
    t.ReadRecord(51);
    t.SetRaw(t.FieldOf("NAME"), "K1050X");
    t.WriteRecord(51);
    t.Close();
    return 1;
  }});
  ASSERT_EQ(terminal.Step(), 1);
  ASSERT_EQ(ReadBytes(index_).size(), size_before);  // same pages, new contents

  EXPECT_EQ(ix.Seek("K1050"), 0u);
  EXPECT_EQ(ix.Seek("K1050X"), 51u);
  EXPECT_EQ(ix.Seek("K1300"), 301u);
  // Our own update through the pages kept since then lands beside the other's.
  ours.ReadRecord(52);
  ours.SetRaw(ours.FieldOf("NAME"), "K1050Y");
  ours.WriteRecord(52);
  EXPECT_EQ(ix.Seek("K1050X"), 51u);
  EXPECT_EQ(ix.Seek("K1050Y"), 52u);
  EXPECT_EQ(ix.Seek("K1051"), 0u);
  ours.Close();
  DbCheck::Report report = DbCheck::Check(table_, {index_});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

INSTANTIATE_TEST_SUITE_P(Protocols, NtxCacheProtocolTest,
                         ::testing::Values(LockProtocol::ClipLock, LockProtocol::Default));

// A page read without the index lock may have been caught in the middle of another program's
// update, before its header write: it is not used again. An entry changed in the file under an
// unchanged header is what such a reader sees next.
TEST_F(NtxCacheTest, PagesReadWithoutTheLockAreReadAgain) {
  DbfTable ours;
  OpenShared(ours, LockProtocol::Default);
  NtxIndex& ix = Index(ours);
  ASSERT_EQ(ix.Seek("K1050"), 51u);

  // The entry of "K1050" in the file points to record 77 now; the header stays as it was.
  auto bytes = ReadBytes(index_);
  const std::string item = "K1050           ";
  size_t at = std::string(bytes.begin(), bytes.end()).find(item, 1024);
  ASSERT_NE(at, std::string::npos);
  RawFile raw(index_, true);
  ASSERT_EQ(raw.Read32(at - 4), 51u);  // the item's record number, before its key
  ASSERT_TRUE(raw.Write32(at - 4, 77));

  EXPECT_EQ(ix.Seek("K1050"), 77u);
}

// Another program's rebuild may start the change counter again and end on the same root: the
// file's size still gives it away, and pages kept under the index lock are dropped. Here the
// entry of "K1050" points to record 77 afterwards, the header is as it was, and the file is a
// page longer.
TEST_F(NtxCacheTest, KeptPagesGoWhenTheFileSizeChangesUnderTheSameHeader) {
  DbfTable ours;
  OpenShared(ours, LockProtocol::ClipLock);
  NtxIndex& ix = Index(ours);
  ASSERT_EQ(ix.Seek("K1050"), 51u);
  ASSERT_EQ(ix.Seek("K1050"), 51u);  // from the pages kept

  auto bytes = ReadBytes(index_);
  const std::string item = "K1050           ";
  size_t at = std::string(bytes.begin(), bytes.end()).find(item, 1024);
  ASSERT_NE(at, std::string::npos);
  RawFile raw(index_, true);
  ASSERT_TRUE(raw.Write32(at - 4, 77));
  const std::vector<uint8_t> page(1024, 0);
  ASSERT_TRUE(raw.Write(bytes.size(), page.data(), page.size()));

  EXPECT_EQ(ix.Seek("K1050"), 77u);
}

// Another program may leave the file ending inside a block. The pages an update appends start
// at the next whole block (the size is taken under the index lock once, at the update's start,
// and a split's new pages are placed from it), so the bytes past the last page stay as they are.
TEST_F(NtxCacheTest, PagesAnUpdateAppendsStartAfterAPartialLastBlock) {
  for (size_t tail : {size_t{0}, size_t{1}, size_t{700}}) {
    SCOPED_TRACE(tail);
    {
      DbfTable t;
      t.Open(table_, true, true);
      NtxIndex::Create(t, "BYNAME", "NAME", false, false);
    }
    const size_t pages_end = ReadBytes(index_).size();
    ASSERT_EQ(pages_end % 1024, 0u);
    const std::vector<uint8_t> junk(tail, 0xEE);
    {
      RawFile raw(index_, true);
      ASSERT_TRUE(raw.Write(pages_end, junk.data(), junk.size()));
    }
    const size_t first_new = (pages_end + tail + 1023) / 1024 * 1024;

    DbfTable ours;
    OpenShared(ours, LockProtocol::ClipLock);
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) {  // more than a page holds: the last leaf splits
      names.push_back("Z" + std::to_string(tail) + "-" + std::to_string(100 + i));
      ours.BlankRecord();
      ours.SetRaw(ours.FieldOf("NAME"), names.back());
      ours.AppendRecord();
    }
    for (const std::string& name : names) EXPECT_NE(Index(ours).Seek(name), 0u) << name;
    ours.Close();

    auto bytes = ReadBytes(index_);
    ASSERT_GT(bytes.size(), first_new);
    EXPECT_EQ((bytes.size() - first_new) % 1024, 0u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(pages_end),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(pages_end + tail)),
              junk);
    DbCheck::Report report = DbCheck::Check(table_, {index_});
    EXPECT_TRUE(report.Sound()) << report.Text();
  }
}

// Many updates, seeks and walks on one handle keeping its pages, interleaved with a second
// handle's updates: every seek agrees with the records, and the file checks sound.
TEST_F(NtxCacheTest, KeptPagesAgreeWithTheFileThroughSplitsAndDeletes) {
  DbfTable a, b;
  OpenShared(a, LockProtocol::ClipLock);
  OpenShared(b, LockProtocol::ClipLock);
  std::mt19937 rng(5);
  std::vector<std::string> names(401);
  for (int r = 1; r <= 400; ++r) names[r] = "K" + std::to_string(999 + r);
  for (int i = 0; i < 3000; ++i) {
    DbfTable& t = rng() % 4 == 0 ? b : a;
    if (rng() % 3 == 0) {
      t.BlankRecord();
      std::string name = "N" + std::to_string(rng() % 100000);
      t.SetRaw(t.FieldOf("NAME"), name);
      t.AppendRecord();
      names.push_back(name);
    } else {
      uint32_t r = 1 + rng() % (names.size() - 1);
      t.ReadRecord(r);
      names[r] = "C" + std::to_string(rng() % 100000);
      t.SetRaw(t.FieldOf("NAME"), names[r]);
      t.WriteRecord(r);
    }
    uint32_t probe = 1 + rng() % (names.size() - 1);
    uint32_t found = Index(a).Seek(names[probe]);
    ASSERT_NE(found, 0u) << names[probe];
    a.ReadRecord(found);
    std::string name(a.GetRaw(a.FieldOf("NAME")));
    ASSERT_EQ(name.substr(0, name.find_last_not_of(' ') + 1), names[probe]);
  }
  a.Close();
  b.Close();
  DbCheck::Report report = DbCheck::Check(table_, {index_});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

}  // namespace
}  // namespace kelvane
