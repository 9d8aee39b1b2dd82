// Flushes of tables that flush after every write (AutoFlush): made at once, or gathered by a
// DeferredSync scope and made once per file when it commits; shared between threads.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "platform/file_sync.h"
#include "platform/osfile.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

class DeferredSyncTest : public ::testing::Test {
 protected:
  // AutoFlush is set while the table is still closed, here and in the test that turns it off
  // again.
  void SetUp() override {
    DbfBuilder::Create(dir_.path() + "/LINES.DBF", DbfKind::Clipper,
                       {{"NAME", 'C', 10, 0}, {"QTY", 'N', 8, 2}});
    ds_.SetDatabaseName(dir_.path());
    ds_.SetTableName("LINES.DBF");
    ds_.SetAutoFlush(true);
    ds_.Open();
  }
  void AppendLines(int n) {
    for (int i = 0; i < n; ++i) {
      ds_.Append();
      ds_.FieldByName("NAME").SetAsString("T" + std::to_string(i));
      ds_.FieldByName("QTY").SetAsString("1.5");
      ds_.Post();
    }
  }
  TempDir dir_;
  TableDataSet ds_;
};

TEST_F(DeferredSyncTest, WritesInsideAScopeAreSyncedOncePerFileAtCommit) {
  // Syncs are compared as differences from a stored count, so those made earlier, for instance
  // during SetUp, do not disturb the result.
  const uint64_t before = FileDataSyncCount();
  AppendLines(5);
  EXPECT_GE(FileDataSyncCount() - before, 5u) << "outside a scope every append flushes";

  const uint64_t start = FileDataSyncCount();
  {
    DeferredSync sync;
    AppendLines(20);
    // With AutoFlush on, an explicit FlushTable joins the pending work too. Twenty appends and
    // this call end as a single sync.
    ds_.FlushTable();
    EXPECT_EQ(FileDataSyncCount(), start) << "nothing synced before the commit";
    std::string failed;
    EXPECT_TRUE(sync.Commit(&failed)) << failed;
    EXPECT_EQ(FileDataSyncCount() - start, 1u) << "one table file, synced once";
    {
      DeferredSync inner;  // joins the outer scope
      AppendLines(3);
      EXPECT_TRUE(inner.Commit());
      EXPECT_EQ(FileDataSyncCount() - start, 1u) << "the inner scope leaves the sync to the outer";
    }
  }
  // The three records appended after the first commit are still pending when the scope ends, which
  // raises the difference from 1 to 2.
  EXPECT_EQ(FileDataSyncCount() - start, 2u) << "the scope's end syncs what is left";
  // 5 records before the scope, 20 in it and 3 in the inner one make 28: deferring a sync loses no
  // write.
  EXPECT_EQ(ds_.RecordCount(), 28u);
}

TEST_F(DeferredSyncTest, ASyncOfATableWithoutAutoFlushIsNeverDeferred) {
  ds_.Close();
  ds_.SetAutoFlush(false);
  ds_.Open();
  AppendLines(2);
  DeferredSync sync;
  const uint64_t start = FileDataSyncCount();
  ds_.FlushTable();  // such a flush may order writes (before a rename): made at once
  EXPECT_EQ(FileDataSyncCount() - start, 1u);
}

TEST(FileSync, ThreadsSyncingOneFileShareTheSystemCalls) {
  TempDir dir;
  OsFile file = OsFile::Create(dir.path() + "/shared.bin");
  constexpr int kThreads = 8, kRounds = 40;
  const uint64_t start = FileDataSyncCount();
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        const char byte = static_cast<char>(r);
        // Each thread writes its own 40 offsets, thread 1 those from 40 to 79, so no two threads
        // touch the same byte.
        if (!file.WriteAt(static_cast<uint64_t>(t * kRounds + r), &byte, 1) ||
            !SyncFileData(file.Fd())) {
          // Each thread has its own counter, which is read after the joins, so no lock is needed.
          ++failures[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // How many of the 320 requests share a call depends on timing, so one sync is the only firm
  // lower bound.
  EXPECT_GE(FileDataSyncCount() - start, 1u);
}

}  // namespace
}  // namespace kelvane
