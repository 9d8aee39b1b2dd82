// An index rebuilt in place beside another program that keeps it. Such a program writes a record
// it appends under the table's header lock and puts the record's key into the index later, under
// the index's lock: a build that read the record in between would have the key twice once the
// program adds it. So an index another program has open is left alone ("in use"); with nobody
// else holding it, the rebuild goes through.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/peer.h"
#include "dbf/tabledataset.h"
#include "dbf/testutil.h"
#include "platform/osfile.h"

namespace kelvane {
namespace {

using testing::Peer;
using testing::RawFile;
using testing::ReadBytes;
using testing::TempDir;

TEST(RebuildBesideTest, AnIndexAnotherProgramKeepsIsNotRebuiltUnderIt) {
  TempDir dir;
  const std::string path = DbfBuilder::Create(dir / "POSLINE.DBF", DbfKind::Clipper,
                                              {{"NAME", 'C', 16, 0}, {"QTY", 'N', 8, 2}});
  TableDataSet ds;
  ds.SetDatabaseName(dir.path());
  ds.SetTableName("POSLINE");
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.Open();
  for (int i = 1; i <= 50; ++i) {
    ds.Append();
    ds.FieldByName("NAME").SetAsString("r" + std::to_string(i));
    ds.Post();
  }
  ds.CreateIndex("PLNAME.NTX", "", false, true, "", "NAME");

  // The program: table and index open as such programs open them (shared), a record appended
  // under the header lock, its key put in at the next step.
  std::unique_ptr<DbfTable> table;
  std::unique_ptr<RawFile> raw;
  Peer program({[&] {
                  table = std::make_unique<DbfTable>();
                  table->Open(path, true, true);
                  table->SetLockProtocol(LockProtocol::ClipLock);
                  table->AddIndex(NtxIndex::Open(*table, "PLNAME.NTX"));
                  raw = std::make_unique<RawFile>(path, true);
                  return testing::ClipperAppend(*raw, "late") == 51 ? 1 : 0;
                },
                [&] {
                  table->LockIndexFiles();
                  table->RefreshHeader();
                  table->ReadRecord(int64_t{51});
                  table->Index(0).RecordAppended(*table, 51);
                  table->UnlockIndexFiles();
                  return 1;
                },
                [&] {
                  table.reset();
                  raw.reset();
                  return 1;
                }});
  ASSERT_EQ(program.Step(), 1);

  const std::string ntx = dir / "PLNAME.NTX";
  const auto before = ReadBytes(ntx);
  EXPECT_THROW(ds.CreateIndex("PLNAME.NTX", "", false, true, "", "NAME"), ESharingViolation);
  EXPECT_EQ(ReadBytes(ntx), before);
  ASSERT_EQ(program.Step(), 1);
  DbCheck::Report report = DbCheck::Check(path, {"PLNAME"});
  EXPECT_TRUE(report.Sound()) << report.Text();

  // Nobody else holds the index now: it is rebuilt, every record in it once.
  ASSERT_EQ(program.Step(), 1);
  ds.CreateIndex("PLNAME.NTX", "", false, true, "", "NAME");
  ds.Close();
  report = DbCheck::Check(path, {"PLNAME"});
  EXPECT_TRUE(report.Sound()) << report.Text();
  EXPECT_NE(report.Text().find("51 entries"), std::string::npos) << report.Text();
}

}  // namespace
}  // namespace kelvane
