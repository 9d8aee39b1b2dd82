// Writers in other processes on the same table: appenders taking turns at the header lock, a
// terminal in the middle of an append while the server rewrites a record, share modes against
// flock, and exclusive maintenance against a terminal's byte-range locks.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/peer.h"
#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::ErrorOf;
using testing::Le32;
using testing::Peer;
using testing::RawFile;
using testing::ReadBytes;
using testing::TempDir;

constexpr uint32_t H = 97, L = 25;            // header and record length of the NAME/QTY table
constexpr uint64_t kHeaderLock = 1000000000;  // ClipLock

std::string MakeTable(TempDir& dir, const std::string& name, int records) {
  std::string path = DbfBuilder::Create(dir / (name + ".DBF"), DbfKind::Clipper,
                                        {{"NAME", 'C', 16, 0}, {"QTY", 'N', 8, 2}});
  DbfTable t;
  t.Open(path, true, true);
  for (int i = 1; i <= records; ++i) {
    t.BlankRecord();
    t.SetRaw(t.FieldOf("NAME"), "r" + std::to_string(i));
    t.AppendRecord();
  }
  return path;
}

DbfTable& OpenClip(DbfTable& t, const std::string& path) {
  t.Open(path, true, true);
  t.SetLockProtocol(LockProtocol::ClipLock);
  return t;
}

std::string NameOf(const std::vector<uint8_t>& bytes, uint32_t record) {
  std::string name = testing::Text(bytes, H + (record - 1) * L + 1, 16);
  return name.substr(0, name.find_last_not_of(' ') + 1);
}

TEST(SharedWritersTest, TwoServersAppendingTakeTurnsAtTheHeaderLock) {
  TempDir dir;
  std::string path = MakeTable(dir, "T", 0);
  constexpr int kEach = 3000;
  auto appender = [&](const std::string& who) {
    return [&, who] {
      DbfTable t;
      OpenClip(t, path);
      for (int i = 0; i < kEach; ++i) {
        t.BlankRecord();
        t.SetRaw(t.FieldOf("NAME"), who + std::to_string(i));
        t.AppendRecord();
      }
      return 0;
    };
  };
  Peer a({appender("a")}), b({appender("b")});
  a.Start();
  b.Start();
  ASSERT_EQ(a.Result(), 0);
  ASSERT_EQ(b.Result(), 0);

  auto bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), H + 2 * kEach * L + 1);
  EXPECT_EQ(Le32(bytes, 4), 2u * kEach);
  EXPECT_EQ(bytes.back(), 0x1A);
  std::set<std::string> names;
  int bad_flags = 0;
  for (uint32_t r = 1; r <= 2 * kEach; ++r) {
    if (bytes[H + (r - 1) * L] != ' ') ++bad_flags;
    names.insert(NameOf(bytes, r));
  }
  EXPECT_EQ(bad_flags, 0);
  EXPECT_EQ(names.size(), 2u * kEach);  // every append once: none written over another
}

TEST(SharedWritersTest, AppendWaitsForATerminalsHeaderLockThenGivesUpWritingNothing) {
  TempDir dir;
  std::string path = MakeTable(dir, "T", 2);
  std::unique_ptr<RawFile> file;
  Peer terminal({[&] {
                   file = std::make_unique<RawFile>(path, true);
                   return file->Lock(kHeaderLock, 1) ? 1 : 0;
                 },
                 [&] { return file->Unlock(kHeaderLock, 1) ? 1 : 0; }});
  ASSERT_EQ(terminal.Step(), 1);
  DbfTable t;
  OpenClip(t, path);
  auto before = ReadBytes(path);
  t.BlankRecord();
  t.SetRaw(t.FieldOf("NAME"), "server");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf([&] { t.AppendRecord(); }), "Can not Lock file " + path);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(ReadBytes(path), before);
  EXPECT_EQ(t.LockCount(), 0);

  ASSERT_EQ(terminal.Step(), 1);
  t.AppendRecord();
  EXPECT_EQ(t.RecNo(), 3u);
  auto after = ReadBytes(path);
  EXPECT_EQ(Le32(after, 4), 3u);
  EXPECT_EQ(NameOf(after, 3), "server");
}

// A terminal that trusts the stored count stores count + 1 under the header lock before its
// record; a rewrite by the server in between must not take the count back.
TEST(SharedWritersTest, RewriteLeavesTheCountOfATerminalInTheMiddleOfAnAppend) {
  TempDir dir;
  std::string path = MakeTable(dir, "T", 3);
  std::unique_ptr<RawFile> file;
  Peer terminal({[&] {
                   file = std::make_unique<RawFile>(path, true);
                   if (!file->Lock(kHeaderLock, 1)) return 0;
                   uint32_t count = file->Read32(4);
                   return file->Write32(4, count + 1) ? static_cast<int>(count) : 0;
                 },
                 [&] {
                   std::string record = " terminal           0.00\x1A";
                   bool ok = file->Write(H + 3 * L, record.data(), record.size());
                   return ok && file->Unlock(kHeaderLock, 1) ? 1 : 0;
                 }});
  ASSERT_EQ(terminal.Step(), 3);

  DbfTable t;
  OpenClip(t, path);
  t.ReadRecord(int64_t{2});
  ASSERT_TRUE(t.LockRecord(2));
  t.SetRaw(t.FieldOf("NAME"), "edited");
  t.WriteRecord(2);
  t.Unlock();
  auto bytes = ReadBytes(path);
  EXPECT_EQ(Le32(bytes, 4), 4u);
  EXPECT_EQ(Le32(bytes, 16), t.ChangeStamp());  // the rewrite still shows in the header
  EXPECT_EQ(NameOf(bytes, 2), "edited");

  ASSERT_EQ(terminal.Step(), 1);
  t.BlankRecord();
  t.SetRaw(t.FieldOf("NAME"), "server");
  t.AppendRecord();
  EXPECT_EQ(t.RecNo(), 5u);
  bytes = ReadBytes(path);
  EXPECT_EQ(Le32(bytes, 4), 5u);
  EXPECT_EQ(NameOf(bytes, 4), "terminal");
  EXPECT_EQ(NameOf(bytes, 5), "server");
}

// True once a process waits for a byte-range lock (a "->" line of /proc/locks).
bool SomeoneWaitsForALock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  std::string who = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

// The header written late under the table lock goes out before the lock does. The terminal waits
// for the header lock on the server's processor at a far higher priority, so it runs the moment
// the server releases the lock and sees whatever the header says at that moment.
TEST(SharedWritersTest, PostponedHeaderIsWrittenBeforeTheTableLockGoes) {
  TempDir dir;
  std::string path = MakeTable(dir, "T", 2);
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  auto pin = [cpu] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return ::sched_setaffinity(0, sizeof one, &one) == 0;
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    DbfTable t;
    Peer server({[&] {
                   if (!pin() || ::setpriority(PRIO_PROCESS, 0, 19) != 0) return 0;
                   OpenClip(t, path);
                   if (!t.LockTable()) return 0;
                   t.BlankRecord();
                   t.AppendRecord();
                   return t.HeaderDirty() ? 1 : 0;
                 },
                 [&] {
                   t.Unlock();
                   return 1;
                 }});
    std::unique_ptr<RawFile> file;
    Peer terminal({[&] {
      if (!pin()) return 0;
      file = std::make_unique<RawFile>(path, true);
      if (!file->Lock(kHeaderLock, 1, /*wait=*/true)) return 0;
      struct stat st;
      if (::fstat(file->fd, &st) != 0) return 0;
      return file->Read32(4) == (st.st_size - H) / L ? 1 : 2;
    }});
    ASSERT_EQ(server.Step(), 1);
    terminal.Start();
    while (!SomeoneWaitsForALock(terminal.Pid())) {
      std::this_thread::yield();
    }
    ASSERT_EQ(server.Step(), 1);
    EXPECT_EQ(terminal.Result(), 1) << "the terminal found a count behind the file";
  }
}

struct Reporter : SafePackReporter {
  std::vector<std::string> texts;
  void SafePackFailed(const std::string&, const std::string& text) override {
    texts.push_back(text);
  }
};

TEST(SharedWritersTest, SafePackLeavesATableThatAClipperProgramHasOpen) {
  TempDir dir;
  std::string path = MakeTable(dir, "POSLINE", 3);
  {
    DbfTable t;
    t.Open(path, true, true);
    t.ReadRecord(int64_t{2});
    t.MarkDeleted();
  }
  std::unique_ptr<RawFile> file;
  Peer program({[&] {
                  file = std::make_unique<RawFile>(path, false);
                  return file->Flock(LOCK_SH) ? 1 : 0;
                },
                [&] {
                  file.reset();
                  return 1;
                }});
  ASSERT_EQ(program.Step(), 1);
  auto before = ReadBytes(path);
  TableDataSet ds;
  ds.SetDatabaseName(dir.path());
  ds.SetTableName("POSLINE");
  Reporter reporter;
  EXPECT_FALSE(SafePack(ds, &reporter));
  EXPECT_EQ(reporter.texts,
            std::vector<std::string>{"Could not get exclusive access to POSLINE.DBF"});
  EXPECT_EQ(ReadBytes(path), before);

  ASSERT_EQ(program.Step(), 1);
  EXPECT_TRUE(SafePack(ds, &reporter));
  EXPECT_EQ(Le32(ReadBytes(path), 4), 2u);
}

// The packed copy takes the table's name while its indexes still describe the old records: a
// program that opens the table at that moment (on Linux, the flock of its share mode) must find
// it in use until the indexes are rebuilt, and must not keep the pack from finishing them.
TEST(SharedWritersTest, APackFinishesItsIndexesWhileAProgramKeepsOpeningTheTable) {
  TempDir dir;
  std::string path = MakeTable(dir, "POSLINE", 60);
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir.path());
    ds.SetTableName("POSLINE");
    ds.Open();
    ds.CreateIndex("PLNAME.NTX", "", false, true, "", "NAME");
  }
  // Opens the table, takes the share mode if it is free, and closes it again, as fast as it can,
  // until the test stops it; answers how many opens got in.
  std::string stop = dir / "stop";
  Peer program({[&] {
    int got_in = 0;
    while (!std::filesystem::exists(stop)) {
      RawFile file(path, false);
      if (file.fd >= 0 && file.Flock(LOCK_SH)) ++got_in;
    }
    return std::min(got_in, 255);
  }});
  program.Start();
  struct StopProgram {  // before the peer is waited for, however the test ends
    std::string path;
    ~StopProgram() { std::ofstream(path).put('x'); }
  } stop_program{stop};
  TableDataSet ds;
  ds.SetDatabaseName(dir.path());
  ds.SetTableName("POSLINE");
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.OpenIndexes("PLNAME.NTX", "PLNAME");
  Reporter reporter;
  int packed = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    {
      DbfTable t;  // two records fewer at every pack
      t.Open(path, true, true);
      for (uint32_t r : {1u, t.RecordCount()}) {
        t.ReadRecord(int64_t{r});
        t.MarkDeleted();
      }
    }
    if (SafePack(ds, &reporter)) ++packed;
    DbCheck::Report report = DbCheck::Check(path, {"PLNAME"});
    ASSERT_TRUE(report.Sound()) << report.Text();
  }
  std::ofstream(stop).put('x');
  std::printf("%d of 12 packs done, the program got in %d times\n", packed, program.Result());
  EXPECT_GT(packed, 0);
}

// A terminal on a Samba share sees neither share mode, only byte-range locks: exclusive
// maintenance must wait for its record lock, and give up leaving everything as it was.
class MaintenanceTest : public ::testing::TestWithParam<bool> {};  // true: Pack, false: Zap

TEST_P(MaintenanceTest, WaitsForATerminalsRecordLockAndGivesUpChangingNothing) {
  const bool pack = GetParam();
  TempDir dir;
  std::string path = DbfBuilder::Create(dir / "T.DBF", DbfKind::Clipper,
                                        {{"NAME", 'C', 16, 0}, {"NOTE", 'M', 10, 0}});
  {
    DbfTable t;
    t.Open(path, true, true);
    for (const char* name : {"a", "b", "c"}) {
      t.BlankRecord();
      t.SetRaw(t.FieldOf("NAME"), name);
      t.SetMemo(t.FieldOf("NOTE"), std::string("memo of ") + name);
      t.AppendRecord();
    }
    t.MarkDeleted();
  }
  std::unique_ptr<RawFile> file;
  Peer terminal({[&] {
    file = std::make_unique<RawFile>(path, true);
    return file->Lock(kHeaderLock + 2, 1) ? 1 : 0;
  }});
  ASSERT_EQ(terminal.Step(), 1);
  auto dbf = ReadBytes(path);
  auto dbt = ReadBytes(dir / "T.DBT");

  DbfTable t;
  t.Open(path, false, true);
  t.SetLockProtocol(LockProtocol::ClipLock);
  EXPECT_EQ(ErrorOf([&] { pack ? t.Pack() : t.Zap(); }),
            std::string(pack ? "CopyFile" : "Zap") + " requires full access to file " + path);
  EXPECT_EQ(ReadBytes(path), dbf);
  EXPECT_EQ(ReadBytes(dir / "T.DBT"), dbt);
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    files.insert(e.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"T.DBF", "T.DBT"}));
}

INSTANTIATE_TEST_SUITE_P(PackAndZap, MaintenanceTest, ::testing::Bool());

TEST(SharedWritersTest, PackNamesTheMemoFileAfterItsTable) {
  struct Case {
    const char* table;
    std::string name_bytes;  // bytes 8-16 of the memo file
  } cases[] = {
      {"POSLINE", std::string("POSLINE\0\0", 9)},
      {"STOCKMOVES", std::string("STOCKMOV\0", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    TempDir dir;
    std::string path = DbfBuilder::Create(dir / (std::string(c.table) + ".DBF"), DbfKind::Clipper,
                                          {{"NOTE", 'M', 10, 0}});
    DbfTable t;
    t.Open(path, false, true);
    for (const char* text : {"gone", "kept"}) {
      t.BlankRecord();
      t.SetMemo(t.FieldOf("NOTE"), text);
      t.AppendRecord();
    }
    t.ReadRecord(int64_t{1});
    t.MarkDeleted();
    t.Pack();
    ASSERT_EQ(t.RecordCount(), 1u);
    t.ReadRecord(int64_t{1});
    EXPECT_EQ(t.GetMemo(t.FieldOf("NOTE")), "kept");
    t.Close();
    auto dbt = ReadBytes(dir / (std::string(c.table) + ".DBT"));
    ASSERT_GE(dbt.size(), 512u);
    EXPECT_EQ(testing::Text(dbt, 8, 9), c.name_bytes);
  }
}

}  // namespace
}  // namespace kelvane
