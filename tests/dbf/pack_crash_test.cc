// A pack killed at any moment: the table (with its memo file) is the old one or the packed one,
// whole, once the next check of the table has run RecoverInterruptedPack, and no copy is left
// lying in the folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/packnote.h"
#include "dbf/testutil.h"
#include "platform/filenames.h"

namespace kelvane {
namespace {

using testing::TempDir;
constexpr int kRecords = 3000;

std::string Memo(int i) {
  return "memo of record " + std::to_string(i) + std::string(i % 300, 'x');
}

std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Every record is there, in order, with its own memo text.
void ExpectWhole(const std::string& path) {
  DbfTable t;
  t.Open(path, true, false);
  ASSERT_EQ(t.RecordCount(), static_cast<uint32_t>(kRecords));
  int i = 0;
  for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
    ++i;
    ASSERT_EQ(t.GetDisplay(t.FieldOf("N")), std::to_string(i));
    ASSERT_EQ(t.GetMemo(t.FieldOf("NOTE")), Memo(i)) << "record " << i;
  }
}

TEST(PackCrashTest, KilledPacksLeaveTheTableWholeAndNoCopyBehind) {
  TempDir dir;
  std::string path = DbfBuilder::Create(dir / "T.DBF", DbfKind::Clipper,
                                        {{"N", 'C', 10, 0}, {"NOTE", 'M', 10, 0}});
  {
    DbfTable t;
    t.Open(path, false, true);
    for (int i = 1; i <= kRecords; ++i) {
      t.BlankRecord();
      t.SetRaw(t.FieldOf("N"), std::to_string(i));
      t.SetMemo(t.FieldOf("NOTE"), Memo(i));
      t.AppendRecord();
    }
  }
  const std::set<std::string> own = {"T.DBF", "T.DBT"};
  std::mt19937 rng(7);
  int cut_short = 0;
  for (int round = 0; round < 25; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      // A second program packing the table over and over until it is killed.
      for (;;) {
        DbfTable t;
        t.Open(path, false, true);
        t.Pack();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    cut_short += FilesIn(dir.path()) != own;
    RecoverInterruptedPack(path);
    ASSERT_EQ(FilesIn(dir.path()), own) << "round " << round;
    ExpectWhole(path);
  }
  // The kills landed inside packs (copy or note present) in at least some rounds.
  EXPECT_GT(cut_short, 0);
}

// The moment between the two renames, made by hand: the packed table in place with the old memo
// file, the packed memo file still under its temporary name, and the note at its last stage.
TEST(PackCrashTest, RecoveryPutsThePackedMemoFileInPlace) {
  TempDir dir;
  std::string path = DbfBuilder::Create(dir / "T.DBF", DbfKind::Clipper,
                                        {{"N", 'C', 10, 0}, {"NOTE", 'M', 10, 0}});
  {
    DbfTable t;
    t.Open(path, false, true);
    for (int i = 1; i <= kRecords; ++i) {
      t.BlankRecord();
      t.SetRaw(t.FieldOf("N"), std::to_string(i));
      // The first record gets a memo that the pack drops, so the blocks move.
      t.SetMemo(t.FieldOf("NOTE"), i == 1 ? std::string(2000, 'z') : Memo(i));
      t.AppendRecord();
    }
    t.ReadRecord(1);
    t.SetMemo(t.FieldOf("NOTE"), Memo(1));
    t.WriteRecord(1);
  }
  std::filesystem::copy_file(dir / "T.DBT", dir / "old.dbt");
  {
    DbfTable t;
    t.Open(path, false, true);
    t.Pack();
  }
  std::filesystem::rename(dir / "T.DBT", dir / "abc.dbt");
  std::filesystem::rename(dir / "old.dbt", dir / "T.DBT");
  ASSERT_TRUE(WritePackNote(path, "SWAP", dir / "abc.dbf", dir / "abc.dbt"));
  {
    // The state a kill there leaves: the records name blocks of the other memo file.
    DbfTable t;
    t.Open(path, true, false);
    t.ReadRecord(2);
    EXPECT_NE(t.GetMemo(t.FieldOf("NOTE")), Memo(2));
  }
  EXPECT_EQ(RecoverInterruptedPack(path), "Finishing the interrupted pack of T.DBF");
  EXPECT_EQ(FilesIn(dir.path()), (std::set<std::string>{"T.DBF", "T.DBT"}));
  ExpectWhole(path);
}

// A program killed while it moves its pack note from one stage to the next leaves a note that
// still names the copy.
TEST(PackCrashTest, ANoteKilledWhileItChangesStageStillNamesTheCopy) {
  TempDir dir;
  const std::string path = dir / "T.DBF";
  ASSERT_TRUE(WritePackNote(path, "COPY", dir / "copy.dbf", ""));
  std::mt19937 rng(11);
  for (int round = 0; round < 150; ++round) {
    pid_t child = ::fork();
    if (child == 0) {
      for (int i = 0;; ++i) WritePackNote(path, i % 2 ? "COPY" : "SWAP", dir / "copy.dbf", "");
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 3000));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::ofstream(dir / "copy.dbf") << "x";  // the copy the note names
    ASSERT_EQ(RecoverInterruptedPack(path), "Removing the unfinished pack copy of T.DBF")
        << "round " << round;
    ASSERT_FALSE(std::filesystem::exists(dir / "copy.dbf"));
    ASSERT_TRUE(WritePackNote(path, "COPY", dir / "copy.dbf", ""));
  }
}

}  // namespace
}  // namespace kelvane
