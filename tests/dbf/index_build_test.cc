// Index builds: the tree they lay out, unique and descending files, what DbCheck accepts of a
// unique index, and builds over files that another program has open or a table it appends to.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/tabledataset.h"
#include "dbf/testutil.h"
#include "platform/osfile.h"

namespace kelvane {
namespace {

using testing::ErrorOf;
using testing::Le16;
using testing::Le32;
using testing::ReadBytes;
using testing::TempDir;

// A second process forked from the test: it answers each command byte with the number its
// `serve` returns, and ends when the test closes the pipe.
class Peer {
 public:
  explicit Peer(std::function<int32_t(char)> serve) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      char c;
      while (::read(down[0], &c, 1) == 1) {
        int32_t r = serve(c);
        if (::write(up[1], &r, sizeof r) != sizeof r) break;
      }
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Peer() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  int32_t Ask(char c) {
    int32_t r = -1;
    if (::write(to_, &c, 1) != 1 || ::read(from_, &r, sizeof r) != sizeof r) return -1;
    return r;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

std::vector<uint8_t> WholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<uint8_t> b(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return b;
}

// The pages below the root that hold no key, read from the file as stored.
int PagesWithoutKeys(const std::vector<uint8_t>& f) {
  int found = 0;
  std::function<void(uint32_t, int)> visit = [&](uint32_t page, int depth) {
    const uint32_t n = Le16(f, page);
    if (n == 0 && depth > 0) ++found;
    for (uint32_t i = 0; i <= n; ++i) {
      uint32_t child = Le32(f, page + Le16(f, page + 2 + 2 * i));
      if (child != 0 && depth < 64) visit(child, depth + 1);
    }
  };
  visit(Le32(f, 4), 0);
  return found;
}

class IndexBuildTest : public ::testing::Test {
 protected:
  std::string MakeTable() {
    return DbfBuilder::Create(dir_ / "ITEMS", DbfKind::Clipper,
                              {{"NAME", 'C', 16, 0}, {"QTY", 'N', 8, 2}});
  }
  static void Append(DbfTable& t, const std::string& name, double qty = 1) {
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), name);
    t.SetNumber(t.FieldOf("QTY"), qty);
    t.AppendRecord();
  }
  static std::vector<uint32_t> Walk(NtxIndex& ix) {
    std::vector<uint32_t> out;
    for (uint32_t r = ix.First(); r != 0; r = ix.Next()) out.push_back(r);
    return out;
  }
  static std::string Key(int i) {
    std::string n = std::to_string(i);
    return "K" + std::string(5 - n.size(), '0') + n;
  }
  TempDir dir_;
};

// Every record count up to a few levels of pages, for a page maximum of 2 (the deepest trees)
// and of 8: no page but the root may be left without keys.
TEST_F(IndexBuildTest, BuildsLeaveNoPageWithoutKeysBelowTheRoot) {
  struct {
    uint32_t key_size;
    int max_records;
  } cases[] = {{240, 40}, {100, 120}};
  for (auto c : cases) {
    SCOPED_TRACE("key size " + std::to_string(c.key_size));
    TempDir dir;
    std::string path =
        DbfBuilder::Create(dir / "WIDE", DbfKind::Clipper, {{"NAME", 'C', c.key_size, 0}});
    DbfTable t;
    t.Open(path, true, true);
    for (int n = 1; n <= c.max_records; ++n) {
      // Physical order unlike key order, so the build sorts.
      t.BlankRecord();
      t.SetRaw(t.FieldOf("NAME"), Key((n * 7919) % 100000));
      t.AppendRecord();
      NtxIndex::Create(t, "WIDE", "NAME", false, false);
      ASSERT_EQ(PagesWithoutKeys(WholeFile(dir / "WIDE.ntx")), 0) << n << " records";
      DbCheck::Report report = DbCheck::Check(path, {"WIDE"});
      ASSERT_TRUE(report.Sound()) << n << " records\n" << report.Text();
      ASSERT_NE(report.Text().find(" " + std::to_string(n) + " entries"), std::string::npos);
    }
  }
}

// Entries leaving a built tree from either end, one after the other: pages that empty go, and
// no page below the root is left without keys.
TEST_F(IndexBuildTest, DeletesLeaveNoPageWithoutKeysBelowTheRoot) {
  for (bool from_the_end : {true, false}) {
    SCOPED_TRACE(from_the_end ? "from the end" : "from the start");
    TempDir dir;
    std::string path = DbfBuilder::Create(dir / "WIDE", DbfKind::Clipper,
                                          {{"NAME", 'C', 100, 0}, {"QTY", 'N', 8, 2}});
    DbfTable t;
    t.Open(path, true, true);
    const int n = 250;
    for (int i = 0; i < n; ++i) Append(t, Key(i));
    t.AddIndex(NtxIndex::Create(t, "LIVE", "NAME", false, false, "QTY > 0"));
    auto& ix = dynamic_cast<NtxIndex&>(t.Index(0));
    for (int k = 0; k < n; ++k) {
      uint32_t r = static_cast<uint32_t>(from_the_end ? n - k : k + 1);
      t.ReadRecord(r);
      t.SetNumber(t.FieldOf("QTY"), 0);
      t.WriteRecord(r);
      ASSERT_EQ(PagesWithoutKeys(WholeFile(dir / "LIVE.ntx")), 0) << k + 1 << " entries gone";
      if (k % 40 == 0) {
        ASSERT_EQ(ix.KeyCount(), static_cast<uint64_t>(n - k - 1));
      }
    }
    t.Close();
    DbCheck::Report report = DbCheck::Check(path, {"LIVE"});
    EXPECT_TRUE(report.Sound()) << report.Text();
  }
}

TEST_F(IndexBuildTest, DbCheckFlagsAnEmptyLeaf) {
  std::string path = MakeTable();
  {
    DbfTable t;
    t.Open(path, true, true);
    for (int i = 0; i < 100; ++i) Append(t, Key(i));
    NtxIndex::Create(t, "LIVE", "NAME", false, false, "QTY > 0");
    // The last leaf (keys 70..99) is emptied, and its records leave the FOR condition, so an
    // empty leaf is all that is wrong with the file.
    for (uint32_t r = 71; r <= 100; ++r) {
      t.ReadRecord(r);
      t.SetNumber(t.FieldOf("QTY"), 0);
      t.WriteRecord(r);
    }
  }
  std::vector<uint8_t> f = ReadBytes(dir_ / "LIVE.ntx");
  uint32_t root = Le32(f, 4);
  ASSERT_EQ(Le16(f, root), 2u);
  uint32_t last_leaf = Le32(f, root + Le16(f, root + 2 + 2 * 2));
  f[last_leaf] = f[last_leaf + 1] = 0;
  testing::WriteBytes(dir_ / "LIVE.ntx", f);
  DbCheck::Report report = DbCheck::Check(path, {"LIVE"});
  EXPECT_EQ(report.faults, 1) << report.Text();
  EXPECT_NE(report.Text().find("page " + std::to_string(last_leaf) + " is an empty leaf"),
            std::string::npos)
      << report.Text();
}

// Duplicates across pages, deleted records among them: one entry per key, its first record.
TEST_F(IndexBuildTest, UniqueBuildKeepsTheFirstRecordOfEachKey) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  for (int i = 0; i < 600; ++i) {
    Append(t, Key((i * 13) % 47));
    if (i % 5 == 0) t.MarkDeleted();
  }
  // Key k first occurs at the record i + 1 with (i * 13) % 47 == k.
  std::vector<uint32_t> first(47);
  for (int i = 46; i >= 0; --i) first[(i * 13) % 47] = static_cast<uint32_t>(i + 1);
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    auto ix = NtxIndex::Create(t, "UNIQ", "NAME", true, descending);
    std::vector<uint32_t> expected = first;
    if (descending) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(Walk(*ix), expected);
    DbCheck::Report report = DbCheck::Check(path, {"UNIQ"});
    EXPECT_TRUE(report.Sound()) << report.Text();
  }
}

// Clipper-compatible programs keep the flag at 280: the engine writes both bytes and takes
// either for descending.
TEST_F(IndexBuildTest, DescendingFlagAt279And280) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  for (const char* name : {"B", "C", "A"}) Append(t, name);
  NtxIndex::Create(t, "DESC", "NAME", false, true);
  std::vector<uint8_t> ours = ReadBytes(dir_ / "DESC.ntx");
  EXPECT_EQ(ours[279], 1);
  EXPECT_EQ(ours[280], 1);
  for (size_t flag_at : {279, 280}) {
    SCOPED_TRACE(flag_at);
    std::vector<uint8_t> f = ours;
    f[279] = f[280] = 0;
    f[flag_at] = 1;
    testing::WriteBytes(dir_ / "THEIRS.ntx", f);
    auto ix = NtxIndex::Open(t, "THEIRS");
    EXPECT_TRUE(ix->Descending());
    EXPECT_EQ(Walk(*ix), (std::vector<uint32_t>{2, 1, 3}));
    EXPECT_EQ(ix->Seek("B"), 1u);
    EXPECT_TRUE(DbCheck::Check(path, {"THEIRS"}).Sound());
  }
}

// After updates a unique index may lack a key the table holds; its entries must still match.
TEST_F(IndexBuildTest, DbCheckOfAUniqueIndexAfterUpdates) {
  std::string path = MakeTable();
  {
    DbfTable t;
    t.Open(path, true, true);
    for (const char* name : {"A", "A", "B", "B"}) Append(t, name);
    t.AddIndex(NtxIndex::Create(t, "UNIQ", "NAME", true, false));
    t.ReadRecord(1);  // the entry of "A" leaves; record 2 keeps "A" in the table
    t.SetRaw(t.FieldOf("NAME"), "C");
    t.WriteRecord(1);
  }
  DbCheck::Report report = DbCheck::Check(path, {"UNIQ"});
  EXPECT_TRUE(report.Sound()) << report.Text();
  {
    DbfTable t;  // a change the index does not see
    t.Open(path, true, true);
    t.ReadRecord(3);
    t.SetRaw(t.FieldOf("NAME"), "D");
    t.WriteRecord(3);
  }
  report = DbCheck::Check(path, {"UNIQ"});
  EXPECT_EQ(report.faults, 1) << report.Text();
  EXPECT_NE(report.Text().find("record 3: entry key \"B"), std::string::npos) << report.Text();
}

// --- Builds beside other programs --------------------------------------------------------------

// A program holding the index-file lock keeps the build out: after the retries the build gives
// up, and the file is exactly as that program sees it.
TEST_F(IndexBuildTest, BuildWaitsForTheIndexLockOfAnotherProgram) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  t.SetLockProtocol(LockProtocol::ClipLock);
  for (int i = 0; i < 300; ++i) Append(t, Key(i));
  NtxIndex::Create(t, "BYNAME", "NAME", false, false);
  const std::string ntx = dir_ / "BYNAME.ntx";
  const std::vector<uint8_t> before = ReadBytes(ntx);
  {
    // A Clipper-style program: a classic POSIX lock on the index file's lock byte.
    Peer program([&](char) -> int32_t {
      int fd = ::open(ntx.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 1000000000;
      fl.l_len = 1;
      return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 1 : 0;
    });
    ASSERT_EQ(program.Ask('l'), 1);
    EXPECT_EQ(ErrorOf([&] { NtxIndex::Create(t, "BYNAME", "Upper(NAME)", false, false); }),
              "Can not Lock file " + ntx);
    EXPECT_EQ(ReadBytes(ntx), before);
  }
  auto ix = NtxIndex::Create(t, "BYNAME", "Upper(NAME)", false, false);
  EXPECT_EQ(ix->KeyExpression(), "Upper(NAME)");
  EXPECT_EQ(ix->KeyCount(), 300u);
}

// A terminal with the index open while the reindex would build it again: the index is left
// alone, in use (the terminal adds the keys of its own appends, which a build beside it could
// have read first). Once the terminal has let go, the rebuild keeps the file in place and ends
// on a change counter it had not shown, so a reader that kept pages of it reads the new tree.
TEST_F(IndexBuildTest, ReindexLeavesAnIndexOtherProgramsHaveOpenAndKeepsTheFile) {
  std::string path = MakeTable();
  {
    DbfTable t;
    t.Open(path, true, true);
    for (int i = 0; i < 120; ++i) Append(t, Key(i));
    NtxIndex::Create(t, "BYNAME", "NAME", false, false);
    t.Close();
  }
  const std::string ntx = dir_ / "BYNAME.ntx";
  Peer terminal([&](char c) -> int32_t {
    static DbfTable table;
    static std::unique_ptr<NtxIndex> ix;
    if (c == 'o') {
      table.Open(path, true, false);
      table.SetLockProtocol(LockProtocol::ClipLock);
      ix = NtxIndex::Open(table, "BYNAME");
    }
    if (c == 'c') {
      ix.reset();
      return 0;
    }
    return static_cast<int32_t>(Walk(*ix).size());
  });
  ASSERT_EQ(terminal.Ask('o'), 120);
  {
    DbfTable t;  // records the index does not know of yet
    t.Open(path, true, true);
    for (int i = 120; i < 200; ++i) Append(t, Key(i));
  }
  struct stat old_file {};
  ASSERT_EQ(::stat(ntx.c_str(), &old_file), 0);
  const std::vector<uint8_t> before = ReadBytes(ntx);
  const uint32_t old_counter = Le16(before, 2);
  TableDataSet ds;
  ds.SetDatabaseName(dir_.path());
  ds.SetTableName("ITEMS");
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.Open();
  EXPECT_THROW(ds.CreateIndex("BYNAME.NTX", "", false, true, "", "NAME"), ESharingViolation);
  EXPECT_EQ(ReadBytes(ntx), before);
  EXPECT_EQ(terminal.Ask('w'), 120);

  ASSERT_EQ(terminal.Ask('c'), 0);
  ds.CreateIndex("BYNAME.NTX", "", false, true, "", "NAME");
  ds.Close();
  struct stat new_file {};
  ASSERT_EQ(::stat(ntx.c_str(), &new_file), 0);
  EXPECT_EQ(new_file.st_ino, old_file.st_ino);
  EXPECT_NE(Le16(ReadBytes(ntx), 2), old_counter);
  EXPECT_EQ(terminal.Ask('o'), 200);
  DbCheck::Report report = DbCheck::Check(path, {"BYNAME"});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

// A program that appends while the build reads the table: its record is in the new index.
TEST_F(IndexBuildTest, RecordsAppendedDuringTheScanAreIndexed) {
  std::string path = MakeTable();
  DbfTable t;
  t.Open(path, true, true);
  t.SetLockProtocol(LockProtocol::ClipLock);
  for (int i = 0; i < 400; ++i) Append(t, Key(i));
  Peer program([&](char) -> int32_t {
    static DbfTable other;
    if (!other.IsOpen()) {
      other.Open(path, true, true);
      other.SetLockProtocol(LockProtocol::ClipLock);
    }
    Append(other, "APPENDED");
    return static_cast<int32_t>(other.RecNo());
  });
  int32_t appended = 0;
  t.SetStatusCallback([&](int a, int b, int) {
    if (a == 1 && b == 200) appended = program.Ask('a');
  });
  auto ix = NtxIndex::Create(t, "BYNAME", "NAME", false, false);
  ASSERT_EQ(appended, 401);
  EXPECT_EQ(ix->KeyCount(), 401u);
  EXPECT_EQ(ix->Seek("APPENDED"), 401u);
  t.Close();
  DbCheck::Report report = DbCheck::Check(path, {"BYNAME"});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

}  // namespace
}  // namespace kelvane
