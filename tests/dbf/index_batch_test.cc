// The index updates of an append, batched (dbf/index_io.h): what an append wrote is in the files
// when it returns, for other handles and other processes; a write that fails fails the append
// with the usual message and leaves the index file as the failed update found it. The same tests
// run without the ring (KELVANE_IO_URING=off), where every write is a plain call.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/peer.h"
#include "dbf/testutil.h"
#include "platform/io_batch.h"

namespace kelvane {
namespace {

using testing::Peer;
using testing::ReadBytes;
using testing::TempDir;

// NAME C10 (50 keys a page: the 51st append to an empty index splits its root) and two indexes,
// the short one first: LEFT(NAME,2) (84 keys a page), then NAME.
class IndexBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = DbfBuilder::Create(dir_ / "ITEMS.DBF", DbfKind::Clipper, {{"NAME", 'C', 10, 0}});
    DbfTable t;
    t.Open(table_, true, true);
    NtxIndex::Create(t, "BYHEAD", "LEFT(NAME,2)", false, false);
    NtxIndex::Create(t, "BYNAME", "NAME", false, false);
  }
  void OpenShared(DbfTable& t) {
    t.Open(table_, true, true);
    t.SetLockProtocol(LockProtocol::ClipLock);
    t.AddIndex(NtxIndex::Open(t, "BYHEAD"));
    t.AddIndex(NtxIndex::Open(t, "BYNAME"));
  }
  static void Append(DbfTable& t, const std::string& name) {
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), name);
    t.AppendRecord();
  }
  static NtxIndex& ByName(DbfTable& t) { return dynamic_cast<NtxIndex&>(t.Index(1)); }
  static std::string Name(int i) { return "N" + std::to_string(1000 + i); }

  TempDir dir_;
  std::string table_;
};

// Every append is seen by a second handle at once (its seek reads the pages from the file), by a
// child process that appends on its own ring afterwards, and by us again after the child.
TEST_F(IndexBatchTest, AnAppendsWritesAreInTheFilesWhenItReturns) {
  DbfTable a, b;
  OpenShared(a);
  OpenShared(b);
  const uint64_t enters = BatchedIoEnterCount();
  for (int i = 0; i < 120; ++i) {  // root and leaf splits of BYNAME
    Append(a, Name(i));
    ASSERT_EQ(ByName(b).Seek(Name(i)), static_cast<uint32_t>(i + 1)) << Name(i);
  }
  EXPECT_EQ(BatchedIoEnterCount() > enters, BatchedIoInUse());

  Peer terminal({[&] {
    DbfTable t;
    OpenShared(t);
    for (int i = 0; i < 120; ++i) {
      if (ByName(t).Seek(Name(i)) != static_cast<uint32_t>(i + 1)) return 2;
    }
    for (int i = 120; i < 240; ++i) Append(t, Name(i));
    return 1;
  }});
  ASSERT_EQ(terminal.Step(), 1);
  for (int i = 240; i < 300; ++i) Append(a, Name(i));
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(ByName(b).Seek(Name(i)), static_cast<uint32_t>(i + 1)) << Name(i);
  }
  a.Close();
  b.Close();
  DbCheck::Report report = DbCheck::Check(table_, {dir_ / "BYHEAD.ntx", dir_ / "BYNAME.ntx"});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

// With the file size limit at BYNAME's size, the 51st append's root split cannot place its new
// pages: the append fails naming BYNAME, and BYNAME is byte for byte what it was (the split's
// other writes and the counter come after the refused one, as without batching). BYHEAD, updated
// before BYNAME, took the key. Run in a child: the limit is the process's.
TEST_F(IndexBatchTest, AFailedIndexWriteFailsTheAppendAndWritesNothingAfterIt) {
  const std::string byname = dir_ / "BYNAME.ntx";
  std::vector<uint8_t> before;
  Peer terminal({[&] {
    DbfTable t;
    OpenShared(t);
    for (int i = 0; i < 50; ++i) Append(t, Name(i));
    before = ReadBytes(byname);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = before.size();
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 9;
    int outcome = 2;  // no error
    try {
      Append(t, Name(50));
    } catch (const ETableError& e) {
      outcome = std::string(e.what()) == "Error writing to " + byname ? 1 : 3;
    }
    if (outcome != 1) return outcome;
    if (ReadBytes(byname) != before) return 4;
    if (ByName(t).Seek(Name(49)) != 50u) return 5;  // the handle reads the file again
    DbfTable other;
    OpenShared(other);
    if (dynamic_cast<NtxIndex&>(other.Index(0)).KeyCount() != 51) return 6;
    return 1;
  }});
  EXPECT_EQ(terminal.Step(), 1);
}

}  // namespace
}  // namespace kelvane
