// The reads that start the index updates of an append, batched (dbf/index_io.h): the size check
// that comes with the header read still sees another program's change that leaves the header as
// it was, and processes that each batch on their own ring (a forked child inherits its parent's)
// append to the same indexes in turn. The same tests run without the ring
// (KELVANE_IO_URING=off), where every read is a plain call. The table's own header read and
// size check join the same batch.

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/peer.h"
#include "dbf/testutil.h"
#include "platform/io_batch.h"
#include "platform/strutil.h"

namespace kelvane {
namespace {

using testing::Peer;
using testing::RawFile;
using testing::ReadBytes;
using testing::TempDir;

// NAME C10 (50 keys a page) with 400 records "N1000".."N1399" and two indexes: LEFT(NAME,2), then
// NAME.
class IndexBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = DbfBuilder::Create(dir_ / "ITEMS.DBF", DbfKind::Clipper, {{"NAME", 'C', 10, 0}});
    DbfTable t;
    t.Open(table_, true, true);
    for (int i = 0; i < 400; ++i) Append(t, Name(i));
    NtxIndex::Create(t, "BYHEAD", "LEFT(NAME,2)", false, false);
    NtxIndex::Create(t, "BYNAME", "NAME", false, false);
    byname_ = dir_ / "BYNAME.ntx";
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
  std::string table_, byname_;
};

// Our handle keeps BYNAME's leaf of N1125 (record 126) over an append to it. Then another
// program points that entry to record 77 and makes the file a page longer, or (second case)
// takes away a last page that our handle had seen, leaving the header as it was: only the size
// tells. Our next append, whose key goes to the same leaf, must read the leaf again, and so keep
// the change instead of writing its old copy of the leaf back.
TEST_F(IndexBatchTest, AnAppendSeesASizeChangeUnderAnUnchangedHeader) {
  DbfTable ours;
  OpenShared(ours);
  const std::vector<uint8_t> page(1024, 0);
  const std::string item = "N1125     ";
  uint32_t record = 126;
  for (bool longer : {true, false}) {
    SCOPED_TRACE(longer ? "a page longer" : "a page shorter");
    Append(ours, longer ? "N1125A" : "N1125B");  // the leaf is kept
    if (!longer) {
      {
        RawFile raw(byname_, true);
        ASSERT_TRUE(raw.Write(ReadBytes(byname_).size(), page.data(), page.size()));
      }
      ASSERT_EQ(ByName(ours).Seek("N1125"), record);  // seen, and the leaf kept again
    }
    auto bytes = ReadBytes(byname_);
    size_t at = std::string(bytes.begin(), bytes.end()).find(item, 1024);
    ASSERT_NE(at, std::string::npos);
    {
      RawFile raw(byname_, true);
      ASSERT_EQ(raw.Read32(at - 8), 0u);  // a leaf's entry
      ASSERT_EQ(raw.Read32(at - 4), record);
      record = record == 126u ? 77u : 126u;
      ASSERT_TRUE(raw.Write32(at - 4, record));
      if (longer) {
        ASSERT_TRUE(raw.Write(bytes.size(), page.data(), page.size()));
      } else {
        ASSERT_EQ(::truncate(byname_.c_str(), static_cast<off_t>(bytes.size() - 1024)), 0);
      }
    }
    Append(ours, longer ? "N1125C" : "N1125D");
    EXPECT_EQ(ByName(ours).Seek("N1125"), record);
    DbfTable other;
    OpenShared(other);
    EXPECT_EQ(ByName(other).Seek("N1125"), record);
  }
}

// The table's header read and size check go in the same batch. Between two of our appends
// another program changes the table's end without touching the header: our next append must
// count the records from the file's real size, and so neither overwrite a record nor leave a gap.
TEST_F(IndexBatchTest, AnAppendCountsTheRecordsOfTheFileAsItIs) {
  struct Case {
    const char* what;
    int added;      // records the other program adds after ours
    bool end_mark;  // whether it leaves the end mark after them
    bool cut;       // whether it takes the end mark away first
  };
  const Case cases[] = {
      {"a record and its end mark", 1, true, false},
      {"two records, no end mark", 2, false, false},
      {"only the end mark taken away", 0, false, true},
  };
  std::map<uint32_t, std::string> names;  // by record number, each named after its number
  uint32_t n = 400;
  DbfTable ours;
  OpenShared(ours);
  auto append_ours = [&] {
    ++n;
    Append(ours, "OURS" + std::to_string(n));
    names[n] = "OURS" + std::to_string(n);
    EXPECT_EQ(ours.RecNo(), n);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    append_ours();
    const uint64_t hl = ours.HeaderLength(), rl = ours.RecordLength();
    ASSERT_EQ(ReadBytes(table_).size(), hl + n * rl + 1);
    if (c.cut) {
      ASSERT_EQ(::truncate(table_.c_str(), static_cast<off_t>(hl + n * rl)), 0);
    }
    {
      RawFile raw(table_, true);
      for (int k = 0; k < c.added; ++k) {
        ++n;
        names[n] = "X" + std::to_string(n);
        std::string record = " " + names[n];
        record.resize(rl, ' ');
        if (k + 1 == c.added && c.end_mark) record += '\x1a';
        ASSERT_TRUE(raw.Write(hl + (n - 1) * rl, record.data(), record.size()));
      }
    }
    append_ours();
  }
  DbfTable other;
  OpenShared(other);
  ASSERT_EQ(other.RecordCount(), n);
  for (const auto& [number, name] : names) {
    other.ReadRecord(number);
    EXPECT_EQ(Trim(other.GetRaw(other.FieldOf("NAME"))), name) << "record " << number;
    if (name.rfind("OURS", 0) == 0) {
      EXPECT_EQ(ByName(other).Seek(name), number) << name;
    }
  }
}

// Appends of a second process between ours (a forked child, which must not use the ring it
// inherited): every key is found by both, and the files check sound.
TEST_F(IndexBatchTest, AppendsOfTwoProcessesInTurn) {
  DbfTable a, b;
  OpenShared(a);
  OpenShared(b);
  const uint64_t enters = BatchedIoEnterCount();
  for (int i = 400; i < 520; ++i) {  // leaf splits of BYNAME
    Append(a, Name(i));
    ASSERT_EQ(ByName(b).Seek(Name(i)), static_cast<uint32_t>(i + 1)) << Name(i);
  }
  EXPECT_EQ(BatchedIoEnterCount() > enters, BatchedIoInUse());

  Peer terminal({[&] {
    DbfTable t;
    OpenShared(t);
    for (int i = 520; i < 640; ++i) Append(t, Name(i));
    for (int i = 0; i < 640; ++i) {
      if (ByName(t).Seek(Name(i)) != static_cast<uint32_t>(i + 1)) return 2;
    }
    return 1;
  }});
  ASSERT_EQ(terminal.Step(), 1);
  for (int i = 640; i < 700; ++i) Append(a, Name(i));
  for (int i = 0; i < 700; ++i) {
    ASSERT_EQ(ByName(b).Seek(Name(i)), static_cast<uint32_t>(i + 1)) << Name(i);
  }
  a.Close();
  b.Close();
  DbCheck::Report report = DbCheck::Check(table_, {dir_ / "BYHEAD.ntx", byname_});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

}  // namespace
}  // namespace kelvane
