// The quick agreement look of an index against its table: what a write that never reached the
// index leaves behind, for plain, unique and FOR-conditioned indexes.

#include "dbf/indexcheck.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::TempDir;

enum class Kind { kPlain, kUnique, kFor };

class IndexCheckTest : public ::testing::Test {
 public:  // the cases' changes reach these
  // ITEMS.DBF with 12 records: names A..F twice each, QTY 1 on every other record, record 5
  // deleted; the index of `kind` over NAME built on it.
  void Make(Kind kind) {
    table_ = DbfBuilder::Create(dir_ / "ITEMS", DbfKind::Clipper,
                                {{"NAME", 'C', 8, 0}, {"QTY", 'N', 5, 0}});
    for (int i = 0; i < 12; ++i) Append(std::string(1, char('A' + i % 6)), i % 2, false);
    DbfTable t;
    t.Open(table_, true, true);
    t.ReadRecord(5);
    t.MarkDeleted();
    NtxIndex::Create(t, "BYNAME", "NAME", kind == Kind::kUnique, false,
                     kind == Kind::kFor ? "QTY > 0" : "");
  }
  // Appends a record; `indexed`: with the index kept current, otherwise as a writer killed
  // before its index update leaves it.
  void Append(const std::string& name, int qty, bool indexed) {
    DbfTable t;
    t.Open(table_, true, true);
    if (indexed) t.AddIndex(NtxIndex::Open(t, "BYNAME"));
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), name);
    t.SetNumber(t.FieldOf("QTY"), qty);
    t.AppendRecord();
  }
  // Gives the last record another name without updating the index.
  void RenameLast(const std::string& name) {
    DbfTable t;
    t.Open(table_, true, true);
    t.ReadRecord(t.RecordCount());
    t.SetRaw(t.FieldOf("NAME"), name);
    t.WriteRecord(t.RecNo());
  }
  IndexAgreement Check() {
    DbfTable t;
    t.Open(table_, true, false);
    t.SetLockProtocol(LockProtocol::ClipLock);
    auto index = NtxIndex::Open(t, "BYNAME");
    return CheckIndexAgreement(t, *index);
  }

  TempDir dir_;
  std::string table_;
};

TEST_F(IndexCheckTest, WritesThatNeverReachedTheIndex) {
  struct Case {
    const char* what;
    std::function<void(IndexCheckTest&)> change;
    bool plain, unique, for_;  // agrees afterwards
    const char* plain_reason;  // "" when it agrees
  } cases[] = {
      {"as built, a deleted record among them", [](IndexCheckTest&) {}, true, true, true, ""},
      {"a new key appended without its entry", [](IndexCheckTest& t) { t.Append("Z", 1, false); },
       false, false, false, "record 13 has no entry for its key"},
      // A second record of a key has no entry in a unique index, nor one outside the FOR.
      {"a known key outside the FOR condition appended without its entry",
       [](IndexCheckTest& t) { t.Append("A", 0, false); }, false, true, true,
       "record 13 has no entry for its key"},
      {"the last record's key changed without its index update",
       [](IndexCheckTest& t) { t.RenameLast("Q"); }, false, false, false,
       "record 12 has no entry for its key"},
      // Only the count sees a lost entry before the last few records.
      {"an entry lost before the last records",
       [](IndexCheckTest& t) {
         t.Append("Z", 1, false);
         for (int i = 0; i < 8; ++i) t.Append(std::string(1, char('G' + i)), 1, true);
       },
       false, true, true, "20 entries for 21 records"},
      {"records cut from the table",
       [](IndexCheckTest& t) {
         std::filesystem::resize_file(t.table_, std::filesystem::file_size(t.table_) - 2 * 14 - 1);
       },
       false, true, true, "12 entries for 10 records"},
  };
  for (const Case& c : cases) {
    for (Kind kind : {Kind::kPlain, Kind::kUnique, Kind::kFor}) {
      Make(kind);
      c.change(*this);
      IndexAgreement got = Check();
      bool expected = kind == Kind::kPlain ? c.plain : kind == Kind::kUnique ? c.unique : c.for_;
      EXPECT_EQ(expected, got.agrees) << c.what << ", kind " << int(kind) << ": " << got.reason;
      EXPECT_EQ(got.agrees, got.reason.empty()) << c.what;
      if (kind == Kind::kPlain) {
        EXPECT_EQ(c.plain_reason, got.reason) << c.what;
      }
    }
  }
}

TEST_F(IndexCheckTest, EntryThatTheForConditionNoLongerAllows) {
  Make(Kind::kFor);
  {  // record 12 (QTY 1, with an entry) set to QTY 0 without its index update
    DbfTable t;
    t.Open(table_, true, true);
    t.ReadRecord(12);
    t.SetNumber(t.FieldOf("QTY"), 0);
    t.WriteRecord(12);
  }
  IndexAgreement got = Check();
  EXPECT_FALSE(got.agrees);
  EXPECT_EQ("record 12 has an entry though its FOR condition fails", got.reason);
}

TEST_F(IndexCheckTest, DamagedTreeDisagrees) {
  Make(Kind::kPlain);
  // The root page's offset table pointing outside the page.
  std::vector<uint8_t> bytes = testing::ReadBytes(dir_ / "BYNAME.ntx");
  bytes[1024 + 2] = 0xFF;
  bytes[1024 + 3] = 0xFF;
  testing::WriteBytes(dir_ / "BYNAME.ntx", bytes);
  IndexAgreement got = Check();
  EXPECT_FALSE(got.agrees);
  EXPECT_NE(std::string::npos, got.reason.find("is corrupted")) << got.reason;
}

TEST_F(IndexCheckTest, DisagreeingIndexIsRebuiltInPlace) {
  Make(Kind::kPlain);
  Append("Z", 1, false);
  std::vector<IndexRepair> repairs = CheckAndRebuildIndexes(table_, {"BYNAME", "NOSUCH"});
  ASSERT_EQ(1u, repairs.size());
  EXPECT_EQ("BYNAME", repairs[0].index);
  EXPECT_EQ("record 13 has no entry for its key", repairs[0].reason);
  EXPECT_EQ("", repairs[0].error);
  EXPECT_TRUE(Check().agrees);
  EXPECT_TRUE(CheckAndRebuildIndexes(table_, {"BYNAME"}).empty());
}

TEST_F(IndexCheckTest, LooksOnlyBetweenAnotherProgramsAppends) {
  Make(Kind::kPlain);
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  pid_t pid = ::fork();
  if (pid == 0) {
    // Another program appending: it holds the index file lock from before its record is written
    // until its index is updated.
    ::close(ready[0]);
    DbfTable t;
    t.Open(table_, true, true);
    t.SetLockProtocol(LockProtocol::ClipLock);
    auto index = NtxIndex::Open(t, "BYNAME");
    if (!index->File().LockWithRetries(IndexFileLockRange(LockProtocol::ClipLock))) ::_exit(2);
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), "Z");
    t.AppendRecord();
    if (::write(ready[1], "r", 1) != 1) ::_exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    index->RecordAppended(t, t.RecNo());
    index->File().Unlock();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(1, ::read(ready[0], &c, 1));  // the record is written, its entry not yet
  IndexAgreement got = Check();
  EXPECT_TRUE(got.agrees) << got.reason;
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
}

}  // namespace
}  // namespace kelvane
