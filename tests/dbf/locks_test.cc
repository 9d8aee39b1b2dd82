#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/diskfile.h"
#include "dbf/tableerror.h"
#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::Le32;
using testing::ReadBytes;
using testing::TempDir;

constexpr uint32_t H = 97, L = 25;  // header and record length of the NAME/QTY table

// The write lock another handle holds on the file `probe` is open on, the share-mode byte aside.
std::optional<OsFile::Conflict> Seen(const OsFile& probe) {
  auto c = probe.Probe(0, OsFile::kShareModeOffset, true);
  if (!c) c = probe.Probe(OsFile::kShareModeOffset + 1, 0xFFFFFFFF, true);
  return c;
}

TEST(LockRangesTest, EveryKindOfEveryProtocol) {
  using P = LockProtocol;
  struct Case {
    P protocol;
    LockRange record7, record7_with_index, header, table, index;
  } cases[] = {
      {P::ClipLock,
       {1000000007, 1},
       {1000000007, 1},
       {1000000000, 1},
       {1000000000, 1000000000},
       {1000000000, 1}},
      {P::DB4Lock,
       {0xEFFFFFFFull - 8, 1},
       {0xEFFFFFFFull - 8, 1},
       {0xEFFFFFFF, 1},
       {0x40000000, 0xB0000000},
       {0xEFFFFFFE, 2}},
      {P::Default,
       {0x40000000ull + H + 6 * L, 1},
       {0x7FFFFFFEull - 7, 1},
       {0x7FFFFFFE, 1},
       {0x40000000, 0x3FFFFFFF},
       {0x7FFFFFFD, 1}},
      {P::FoxLock,
       {0x40000000ull + H + 6 * L, 1},
       {0x7FFFFFFEull - 7, 1},
       {0x7FFFFFFE, 1},
       {0x40000000, 0x3FFFFFFF},
       {0x7FFFFFFD, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.protocol));
    EXPECT_EQ(RecordLockRange(c.protocol, 7, H, L, false), c.record7);
    EXPECT_EQ(RecordLockRange(c.protocol, 7, H, L, true), c.record7_with_index);
    EXPECT_EQ(HeaderLockRange(c.protocol), c.header);
    EXPECT_EQ(TableLockRange(c.protocol), c.table);
    EXPECT_EQ(IndexFileLockRange(c.protocol), c.index);
    EXPECT_EQ(MemoFileLockRange(c.protocol), c.index);
    EXPECT_EQ(WholeFileLockRange(), (LockRange{0, 0x7FFFFFFF}));
  }
}

// An index as the index layer will provide it: an open file the table locks around writes. It
// notes, from inside the write, what a second handle sees of the locks.
class ProbingIndex : public IndexHook {
 public:
  ProbingIndex(const std::string& path, const std::string& table_path)
      : probe_(OsFile::Open(path, false, true)),
        table_probe_(OsFile::Open(table_path, false, true)) {
    file_.Open(path, true, true);
  }
  DiskFile& File() override { return file_; }
  void RecordAppended(DbfTable& t, uint32_t record) override { Note(t, record); }
  void RecordWritten(DbfTable& t, uint32_t record) override {
    Note(t, record);
    old_name = std::string(t.LastReadBuffer() + 1, 4);
    new_name = std::string(t.RecordBuffer() + 1, 4);
  }
  void Rebuild(DbfTable&) override { ++rebuilds; }
  void Flush() override { ++flushes; }

  std::optional<OsFile::Conflict> index_lock, header_lock;
  uint32_t record = 0;
  std::string old_name, new_name;
  int rebuilds = 0, flushes = 0;

 private:
  void Note(DbfTable& t, uint32_t r) {
    record = r;
    index_lock = Seen(probe_);
    header_lock = table_probe_.Probe(HeaderLockRange(t.Protocol()).offset, 1, true);
  }
  DiskFile file_;
  OsFile probe_, table_probe_;
};

class TableLocksTest : public ::testing::TestWithParam<LockProtocol> {
 protected:
  void SetUp() override {
    path_ = DbfBuilder::Create(dir_ / "T.DBF", DbfKind::Clipper,
                               {{"NAME", 'C', 16, 0}, {"QTY", 'N', 8, 2}});
    testing::WriteBytes(dir_ / "T.NTX", std::vector<uint8_t>(2048, 0));
    t_.Open(path_, true, true);
    t_.SetLockProtocol(GetParam());
    for (int i = 0; i < 8; ++i) {
      t_.BlankRecord();
      t_.AppendRecord();
    }
    probe_ = OsFile::Open(path_, false, true);
  }
  std::optional<OsFile::Conflict> Seen() { return kelvane::Seen(probe_); }
  void ExpectSeen(LockRange range) {
    auto c = Seen();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->offset, range.offset);
    // A range over the share-mode byte is held around it: the part before it is what shows.
    uint64_t end = std::min<uint64_t>(range.offset + range.length, OsFile::kShareModeOffset);
    EXPECT_EQ(c->length,
              range.offset < OsFile::kShareModeOffset ? end - range.offset : range.length);
    EXPECT_TRUE(c->exclusive);
  }
  TempDir dir_;
  std::string path_;
  DbfTable t_;
  OsFile probe_;
};

TEST_P(TableLocksTest, RecordHeaderAndTableLocksSitAtTheProtocolOffsets) {
  LockProtocol p = GetParam();
  ASSERT_TRUE(t_.LockRecord(7));
  ExpectSeen(RecordLockRange(p, 7, H, L, false));
  t_.Unlock();
  EXPECT_FALSE(Seen().has_value());
  ASSERT_TRUE(t_.LockHeader());
  ExpectSeen(HeaderLockRange(p));
  t_.Unlock();
  ASSERT_TRUE(t_.LockTable());
  ExpectSeen(TableLockRange(p));
  t_.Unlock();
  ASSERT_TRUE(t_.LockWholeFile());
  ExpectSeen(WholeFileLockRange());
  t_.Unlock();
  EXPECT_FALSE(Seen().has_value());

  // With an index open the Default record lock moves below 0x7FFFFFFE.
  auto* index = new ProbingIndex(dir_ / "T.NTX", path_);
  t_.AddIndex(std::unique_ptr<IndexHook>(index));
  ASSERT_TRUE(t_.LockRecord(7));
  ExpectSeen(RecordLockRange(p, 7, H, L, true));
  t_.Unlock();
}

TEST_P(TableLocksTest, WritesLockTheIndexFilesAndAppendsTheHeader) {
  LockProtocol p = GetParam();
  auto* index = new ProbingIndex(dir_ / "T.NTX", path_);
  t_.AddIndex(std::unique_ptr<IndexHook>(index));
  t_.BlankRecord();
  t_.SetRaw(t_.FieldOf("NAME"), "new");
  t_.AppendRecord();
  EXPECT_EQ(index->record, 9u);
  ASSERT_TRUE(index->index_lock.has_value());
  EXPECT_EQ(index->index_lock->offset, IndexFileLockRange(p).offset);
  EXPECT_EQ(index->index_lock->length, IndexFileLockRange(p).length);
  EXPECT_FALSE(index->header_lock.has_value());  // released before the index update

  t_.ReadRecord(int64_t{3});
  ASSERT_TRUE(t_.LockRecord(3));
  t_.SetRaw(t_.FieldOf("NAME"), "edit");
  t_.WriteRecord(3);
  t_.Unlock();
  EXPECT_EQ(index->record, 3u);
  EXPECT_TRUE(index->index_lock.has_value());
  EXPECT_EQ(index->old_name, "    ");
  EXPECT_EQ(index->new_name, "edit");
  // Afterwards nothing is left locked on either file.
  OsFile ntx = OsFile::Open(dir_ / "T.NTX", false, true);
  EXPECT_FALSE(kelvane::Seen(ntx).has_value());
  EXPECT_FALSE(Seen().has_value());
  t_.SetAutoFlush(true);
  t_.WriteRecord(3);
  EXPECT_EQ(index->flushes, 1);
}

// A run of records locked with one request keeps others from exactly those records, counts as
// the lock of each of them for this handle, and reads them again from the file.
TEST_P(TableLocksTest, ARunOfRecordsIsLockedAsItsRecordsWouldBe) {
  DbfTable other;
  other.Open(path_, true, true);
  other.SetLockProtocol(GetParam());
  t_.SetReadAhead(true);
  t_.ReadRecord(DbfTable::Move::First);  // the window holds every record now

  ASSERT_TRUE(other.LockRecord(5));
  EXPECT_FALSE(t_.LockRecordRun(3, 6));
  EXPECT_EQ(t_.LockCount(), 0);
  other.ReadRecord(int64_t{4});
  other.Unlock();
  ASSERT_TRUE(other.LockRecord(4));
  other.SetRaw(other.FieldOf("NAME"), "four");
  other.WriteRecord(4);
  other.Unlock();

  ASSERT_TRUE(t_.LockRecordRun(3, 6));
  for (uint32_t r = 1; r <= 8; ++r) {
    bool outside = r < 3 || r > 6;
    EXPECT_EQ(other.LockRecord(r), outside) << r;
    if (outside) other.Unlock();
  }
  EXPECT_TRUE(other.LockHeader());  // appends go on
  other.Unlock();
  EXPECT_TRUE(t_.LockRecord(4));
  EXPECT_EQ(t_.LockCount(), 2);
  t_.ReadRecord(int64_t{4});
  EXPECT_EQ(t_.GetDisplay(t_.FieldOf("NAME")), "four");  // read again when the run was locked
  EXPECT_FALSE(t_.LockRecord(7));
  t_.Unlock();
  EXPECT_FALSE(other.LockRecord(4));
  t_.Unlock();
  EXPECT_EQ(t_.LockCount(), 0);
  EXPECT_FALSE(Seen().has_value());

  // Once released, a record of the old run is a lock of its own again.
  ASSERT_TRUE(t_.LockRecord(5));
  EXPECT_FALSE(t_.LockRecord(4));
  t_.Unlock();
  EXPECT_FALSE(t_.LockRecordRun(6, 5));
}

// Rewrites inside a locked run are on disk before the header tells of them and before the run's
// lock goes, whatever their order; reads of the handle see them at once.
TEST_P(TableLocksTest, RewritesOfALockedRunAreInTheFileBeforeItsStampAndItsLockGo) {
  auto name_on_disk = [&](uint32_t r) {
    return testing::Text(ReadBytes(path_), H + (r - 1) * L + 1, 4);
  };
  auto rewrite = [&](uint32_t r, const char* name) {
    t_.ReadRecord(int64_t{r});
    ASSERT_TRUE(t_.LockRecord(r));
    t_.SetRaw(t_.FieldOf("NAME"), name);
    t_.WriteRecord(r);
    t_.Unlock();
  };
  for (bool read_ahead : {true, false}) {
    SCOPED_TRACE(read_ahead);
    t_.SetReadAhead(read_ahead);
    t_.ReadRecord(DbfTable::Move::First);
    t_.PostponeHeaderStamp(true);
    ASSERT_TRUE(t_.LockRecordRun(2, 6));
    rewrite(2, read_ahead ? "aaaa" : "AAAA");
    rewrite(3, read_ahead ? "bbbb" : "BBBB");
    rewrite(6, read_ahead ? "cccc" : "CCCC");  // not next to the others
    rewrite(4, read_ahead ? "dddd" : "DDDD");
    t_.ReadRecord(int64_t{3});
    EXPECT_EQ(t_.GetDisplay(t_.FieldOf("NAME")), read_ahead ? "bbbb" : "BBBB");
    t_.PostponeHeaderStamp(false);  // the stamp goes out with the run still locked
    EXPECT_EQ(Le32(ReadBytes(path_), 16), t_.ChangeStamp());
    EXPECT_EQ(name_on_disk(2), read_ahead ? "aaaa" : "AAAA");
    EXPECT_EQ(name_on_disk(3), read_ahead ? "bbbb" : "BBBB");
    EXPECT_EQ(name_on_disk(6), read_ahead ? "cccc" : "CCCC");
    rewrite(5, read_ahead ? "eeee" : "EEEE");
    t_.Unlock();
    EXPECT_EQ(t_.LockCount(), 0);
    EXPECT_EQ(name_on_disk(4), read_ahead ? "dddd" : "DDDD");
    EXPECT_EQ(name_on_disk(5), read_ahead ? "eeee" : "EEEE");
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, TableLocksTest,
                         ::testing::Values(LockProtocol::Default, LockProtocol::DB4Lock,
                                           LockProtocol::ClipLock, LockProtocol::FoxLock));

class ClipLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = DbfBuilder::Create(dir_ / "T.DBF", DbfKind::Clipper,
                               {{"NAME", 'C', 16, 0}, {"QTY", 'N', 8, 2}});
    t_.Open(path_, true, true);
    t_.SetLockProtocol(LockProtocol::ClipLock);
    for (int i = 0; i < 8; ++i) {
      t_.BlankRecord();
      t_.AppendRecord();
    }
  }
  TempDir dir_;
  std::string path_;
  DbfTable t_;
};

TEST_F(ClipLockTest, NestingPerHandle) {
  EXPECT_TRUE(t_.LockRecord(7));
  EXPECT_TRUE(t_.LockRecord(7));
  EXPECT_EQ(t_.LockCount(), 2);
  EXPECT_FALSE(t_.LockRecord(8));
  EXPECT_FALSE(t_.LockHeader());
  EXPECT_FALSE(t_.LockTable());
  t_.Unlock();
  EXPECT_FALSE(t_.LockRecord(8));  // 7 is still held once
  t_.Unlock();
  EXPECT_EQ(t_.LockCount(), 0);
  t_.Unlock();  // nothing held: nothing happens
  EXPECT_EQ(t_.LockCount(), 0);
  EXPECT_TRUE(t_.LockRecord(8));
  t_.Unlock();

  // Under the table lock every other lock only counts.
  ASSERT_TRUE(t_.LockTable());
  EXPECT_TRUE(t_.TableLocked());
  EXPECT_TRUE(t_.LockRecord(3));
  EXPECT_TRUE(t_.LockHeader());
  EXPECT_EQ(t_.LockCount(), 3);
  t_.Unlock();
  t_.Unlock();
  t_.Unlock();
  EXPECT_FALSE(t_.TableLocked());
}

TEST_F(ClipLockTest, HeaderRewriteWaitsForTheTableLock) {
  DbfTable other;
  other.Open(path_, true, false);
  ASSERT_TRUE(t_.LockTable());
  t_.BlankRecord();
  t_.AppendRecord();
  EXPECT_EQ(Le32(ReadBytes(path_), 4), 8u);  // the record is there, the header not yet
  EXPECT_TRUE(t_.HeaderDirty());
  EXPECT_FALSE(other.LockRecord(1));  // a read-only handle is kept out as well
  t_.Unlock();
  EXPECT_EQ(Le32(ReadBytes(path_), 4), 9u);
  EXPECT_FALSE(t_.HeaderDirty());
  EXPECT_TRUE(other.LockRecord(1));
  other.Unlock();
}

TEST_F(ClipLockTest, TwoHandlesOfOneProcessBlockEachOther) {
  DbfTable other;
  other.Open(path_, true, true);
  other.SetLockProtocol(LockProtocol::ClipLock);
  ASSERT_TRUE(t_.LockRecord(7));
  EXPECT_FALSE(other.LockRecord(7));
  EXPECT_FALSE(other.LockTable());
  EXPECT_TRUE(other.LockRecord(6));
  other.Close();  // closing drops its lock
  EXPECT_TRUE(t_.LockRecord(7));
  t_.Close();
  DbfTable again;
  again.Open(path_, true, true);
  again.SetLockProtocol(LockProtocol::ClipLock);
  EXPECT_TRUE(again.LockTable());
}

TEST_F(ClipLockTest, ExclusiveHandleOnlyCounts) {
  t_.Close();
  DbfTable x;
  x.Open(path_, false, true);
  x.SetLockProtocol(LockProtocol::ClipLock);
  EXPECT_TRUE(x.LockRecord(7));
  EXPECT_TRUE(x.LockRecord(8));
  EXPECT_EQ(x.LockCount(), 2);
  x.Unlock();
  x.Unlock();
}

// A second process, forked from the test, that runs `body` and then waits until told to end.
class Child {
 public:
  explicit Child(const std::function<int()>& body) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      char c = static_cast<char>(body());
      (void)!::write(up[1], &c, 1);
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
  }
  // Waits for the body to finish; returns its result.
  int Ready() {
    char c = -1;
    if (::read(from_, &c, 1) != 1) return -1;
    return c;
  }
  ~Child() {
    (void)!::write(to_, "x", 1);
    ::close(to_);
    ::close(from_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
};

TEST_F(ClipLockTest, RecordLockOfAnotherProcessFailsAtOnce) {
  std::string path = path_;
  Child terminal([&] {
    static OsFile f = OsFile::Open(path, true, true);  // open until the child ends
    return f.TryLock(1000000007, 1, true) ? 1 : 0;
  });
  ASSERT_EQ(terminal.Ready(), 1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t_.LockRecord(7));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_TRUE(t_.LockRecord(8));
  t_.Unlock();
  EXPECT_FALSE(t_.LockTable());
}

// A terminal program's record locks (POSIX locks of its own process) and a run of records locked
// with one request keep each other out, record by record, and leave the header lock alone.
TEST_F(ClipLockTest, ARunOfRecordsAndAnotherProcesssRecordLocks) {
  std::string path = path_;
  auto posix_lock = [](int fd, off_t at) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return ::fcntl(fd, F_SETLK, &fl) == 0;
  };
  Child terminal([&] {
    int fd = ::open(path.c_str(), O_RDWR);  // open, and locked, until the child ends
    return fd >= 0 && posix_lock(fd, 1000000005) ? 1 : 0;
  });
  ASSERT_EQ(terminal.Ready(), 1);
  EXPECT_FALSE(t_.LockRecordRun(3, 6));
  EXPECT_FALSE(t_.LockRecordRun(5, 8));
  EXPECT_EQ(t_.LockCount(), 0);
  ASSERT_TRUE(t_.LockRecordRun(6, 8));
  {
    Child other([&] {
      int fd = ::open(path.c_str(), O_RDWR);
      if (fd < 0) return -1;
      return (posix_lock(fd, 1000000007) ? 0 : 1) + (posix_lock(fd, 1000000004) ? 2 : 0) +
             (posix_lock(fd, 1000000000) ? 4 : 0);
    });
    EXPECT_EQ(other.Ready(), 1 + 2 + 4);  // 7 refused; 4 and the header lock granted
  }
  t_.Unlock();
  EXPECT_EQ(t_.LockCount(), 0);
}

TEST_F(ClipLockTest, ExclusiveAndSharedOpensFromTwoProcesses) {
  t_.Close();
  std::string path = path_;
  {
    Child terminal([&] {
      static DbfTable keep;
      try {
        keep.Open(path, false, true);
        return 1;
      } catch (...) {
        return 0;
      }
    });
    ASSERT_EQ(terminal.Ready(), 1);
    DbfTable t;
    EXPECT_THROW(t.Open(path, true, true), ESharingViolation);
    EXPECT_THROW(t.Open(path, true, false), ESharingViolation);
  }
  DbfTable shared;
  shared.Open(path, true, false);
  Child terminal([&] {
    DbfTable t;
    try {
      t.Open(path, false, true);
      return 1;
    } catch (const ESharingViolation&) {
      return 0;
    }
  });
  EXPECT_EQ(terminal.Ready(), 0);
}

TEST_F(ClipLockTest, LockedIndexFileAbandonsTheWriteAfterItsRetries) {
  for (const char* name : {"A.NTX", "B.NTX"}) {
    testing::WriteBytes(dir_ / name, std::vector<uint8_t>(2048, 0));
  }
  auto* a = new ProbingIndex(dir_ / "A.NTX", path_);
  auto* b = new ProbingIndex(dir_ / "B.NTX", path_);
  t_.AddIndex(std::unique_ptr<IndexHook>(a));
  t_.AddIndex(std::unique_ptr<IndexHook>(b));
  OsFile terminal = OsFile::Open(dir_ / "B.NTX", true, true);
  ASSERT_TRUE(terminal.TryLock(1000000000, 1, true));
  auto before = ReadBytes(path_);
  t_.BlankRecord();
  auto start = std::chrono::steady_clock::now();
  try {
    t_.AppendRecord();
    ADD_FAILURE() << "append went through";
  } catch (const ETableError& e) {
    EXPECT_EQ(std::string(e.what()), "Can not Lock file " + dir_ / "B.NTX");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(ReadBytes(path_), before);
  EXPECT_EQ(a->record, 0u);
  EXPECT_EQ(a->File().LockCount(), 0);  // the first index was released again
  OsFile probe = OsFile::Open(dir_ / "A.NTX", false, true);
  EXPECT_FALSE(Seen(probe).has_value());
}

}  // namespace
}  // namespace kelvane
