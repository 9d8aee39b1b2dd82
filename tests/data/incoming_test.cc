// Files from outside taken only when whole: a producer writing in place is waited for until it
// stopped, a file another program holds open waits, a table whose header disagrees with its
// size waits and is set aside once it stays so, and a claimed file is the only one deleted even
// when a new file takes its name.

#include "data/incoming.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dbf/peer.h"
#include "platform/filenames.h"
#include "server/status_log.h"
#include "support/child.h"
#include "support/files.h"
#include "support/tables.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Verdict = TIncomingFiles::Verdict;
using namespace std::chrono_literals;

class IncomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StatusLog::Instance().SetDataPath(dir_.path());
    Incoming().SetClock([this] { return now_; });
  }
  void TearDown() override {
    Incoming().SetClock(nullptr);
    StatusLog::Instance().Close();
    StatusLog::Instance().SetDataPath("");
  }
  // One look, a timer interval after the previous one.
  TIncomingFiles::Claim Look(const std::vector<std::string>& names,
                             std::chrono::milliseconds after = 1000ms) {
    now_ += after;
    return Incoming().Take(dir_.path(), names);
  }
  std::string Log() { return ReadFileText(StatusLog::Instance().FileName()); }
  std::vector<std::string> SetAsideFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string name = e.path().filename().string();
      if (name.find(".bad-") != std::string::npos) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::chrono::steady_clock::time_point now_{};
};

// A producer writes the file in place, piece by piece, with no lock at all (as a copy or an sftp
// upload does): every look while it writes waits; the file is taken only after a look that finds
// it as the previous one, an interval earlier, left it.
TEST_F(IncomingTest, FileWrittenInPlaceIsTakenOnlyOnceItStoppedChanging) {
  // The bytes of a 40-record table and of a 40-line import file, written in 8 pieces each.
  TempDir staging;
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({{"CODE", std::to_string(i)}});
  MakeTable(staging / "PLUPD100.DBF", {"CODE;C;10;0"}, rows);
  std::string text =
      "plu_num\xA6"
      "caption\r\n";
  for (int i = 0; i < 40; ++i) text += std::to_string(i) + "\xA6Item\r\n";
  struct {
    std::string name, bytes;
  } cases[] = {{"PLUPD100.DBF", ReadFileText(staging / "PLUPD100.DBF")}, {"plu__.pos", text}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::open((dir_ / c.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const size_t piece = c.bytes.size() / 8 + 1;
    for (size_t at = 0; at < c.bytes.size(); at += piece) {
      const size_t n = std::min(piece, c.bytes.size() - at);
      ASSERT_EQ(::pwrite(fd, c.bytes.data() + at, n, static_cast<off_t>(at)),
                static_cast<ssize_t>(n));
      EXPECT_EQ(Look({c.name}).verdict, Verdict::kWaiting);
    }
    // Unchanged, but seen so for less than an interval: still waiting.
    EXPECT_EQ(Look({c.name}, 100ms).verdict, Verdict::kWaiting);
    TIncomingFiles::Claim claim = Look({c.name});
    ::close(fd);
    ASSERT_EQ(claim.verdict, Verdict::kClaimed) << claim.why;
    ASSERT_EQ(claim.paths.size(), 1u);
    EXPECT_EQ(ReadFileText(claim.paths[0]), c.bytes);
    EXPECT_FALSE(FileExistsCi(dir_ / c.name));
    EXPECT_FALSE(Incoming().Pending());
    Incoming().Finish(claim, "40 rows imported");
    EXPECT_FALSE(FileExistsCi(claim.paths[0]));
    EXPECT_NE(Log().find(c.name + ": 40 rows imported"), std::string::npos) << Log();
  }
}

// Share modes: a program that holds the file open the way the Clipper-compatible programs and
// the table engine do (flock, or the lock on the share-mode byte) keeps it, whole or not.
TEST_F(IncomingTest, FileAnotherProgramHoldsOpenWaitsUntilItLetsGo) {
  std::ofstream(dir_ / "trsum.pos") << "categ\xA6numbr\r\nD\xA6" "7\r\n";
  // Each holder is a program of its own that opens the file and keeps it.
  const char* holders[] = {
      "fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)",
      "fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)",
      "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0x7FFFFFFF)",  // the share-mode byte
  };
  for (const char* hold : holders) {
    SCOPED_TRACE(hold);
    Child writer = Spawn({"/usr/bin/python3", "-c",
                          std::string("import fcntl, sys, time\n"
                                      "f = open(sys.argv[1], 'r+b')\n") +
                              hold + "\nprint('ready', flush=True)\ntime.sleep(60)\n",
                          dir_ / "trsum.pos"});
    ASSERT_EQ(ReadLines(writer.out, 1), "ready\n");
    for (int look = 0; look < 3; ++look) {
      TIncomingFiles::Claim claim = Look({"trsum.pos"});
      EXPECT_EQ(claim.verdict, Verdict::kWaiting);
      if (look > 0) {
        EXPECT_EQ(claim.why, "trsum.pos is in use");
      }
    }
    EXPECT_TRUE(Incoming().Pending());
    ::kill(writer.pid, SIGTERM);
    Wait(writer.pid);
    ::close(writer.out);
    TIncomingFiles::Claim claim = Look({"trsum.pos"});
    ASSERT_EQ(claim.verdict, Verdict::kClaimed) << claim.why;
    // Put back for the next holder.
    fs::rename(claim.paths[0], dir_ / "trsum.pos");
    Look({"trsum.pos"});
  }
}

// A table whose header says 500 records while the file holds 250 and a half (a truncated copy)
// waits; when it stays so past the limit it is set aside with its memo file, and said so.
TEST_F(IncomingTest, TableShorterThanItsHeaderWaitsAndIsSetAsideWhenItStaysSo) {
  std::vector<Row> rows(500, Row{{"CODE", "X"}, {"NOTES", "memo"}});
  MakeTable(dir_ / "STUPD12_.DBF", {"CODE;C;10;0", "NOTES;M;10;0"}, rows);
  const std::string table = dir_ / "STUPD12_.DBF";
  testing::RawFile raw(table, false);
  uint8_t h[12];
  ASSERT_TRUE(raw.Read(0, h, sizeof h));
  const uint64_t header = h[8] | (h[9] << 8);
  const uint64_t record = h[10] | (h[11] << 8);
  fs::resize_file(table, header + 250 * record + record / 2);
  const std::vector<std::string> names = {"STUPD12_.DBF", "STUPD12_.DBT"};

  EXPECT_EQ(Look(names).verdict, Verdict::kWaiting);  // the first look
  TIncomingFiles::Claim claim = Look(names);
  EXPECT_EQ(claim.verdict, Verdict::kWaiting);
  EXPECT_EQ(claim.why, "STUPD12_.DBF: the header says 500 records, the file holds 250 and a part");
  EXPECT_EQ(Look(names, TIncomingFiles::kInconsistentLimit - 2s).verdict, Verdict::kWaiting);
  claim = Look(names, 2s);
  EXPECT_EQ(claim.verdict, Verdict::kSetAside);
  EXPECT_FALSE(FileExistsCi(dir_ / "STUPD12_.DBF"));
  EXPECT_FALSE(FileExistsCi(dir_ / "STUPD12_.DBT"));
  std::vector<std::string> aside = SetAsideFiles();
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside[0].rfind("STUPD12_.DBF.bad-", 0), 0u) << aside[0];
  EXPECT_EQ(aside[1].rfind("STUPD12_.DBT.bad-", 0), 0u) << aside[1];
  EXPECT_NE(Log().find("STUPD12_.DBF, STUPD12_.DBT: the header says 500 records, the file holds "
                       "250 and a part and stayed so; set aside as " +
                       aside[0] + ", " + aside[1]),
            std::string::npos)
      << Log();
  EXPECT_FALSE(Incoming().Pending());
}

// A new file that takes the name while the claimed one is being consumed is not touched: the
// consumer deletes the claimed file only, and the new one is taken by a later look. A claim left
// by a consumer that did not finish is taken up again at once.
TEST_F(IncomingTest, OnlyTheClaimedFileIsDeletedAndANewOneUnderItsNameWaits) {
  std::ofstream(dir_ / "clerkgrp.pos") << "old";
  Look({"clerkgrp.pos"});
  TIncomingFiles::Claim claim = Look({"clerkgrp.pos"});
  ASSERT_EQ(claim.verdict, Verdict::kClaimed) << claim.why;
  EXPECT_EQ(BaseName(claim.paths[0]), "~kv-clerkgrp.pos");

  TIncomingFiles::Claim again = Look({"clerkgrp.pos"}, 0ms);  // the consumer failed: next turn
  ASSERT_EQ(again.verdict, Verdict::kClaimed);
  EXPECT_EQ(again.paths, claim.paths);

  {
    TempDir staging;
    std::ofstream(staging / "clerkgrp.pos") << "new";
    fs::rename(staging / "clerkgrp.pos", dir_ / "clerkgrp.pos");
  }
  Incoming().Finish(claim, "1 rows imported into CLERKGRP.DBF");
  EXPECT_FALSE(FileExistsCi(claim.paths[0]));
  EXPECT_EQ(ReadFileText(dir_ / "clerkgrp.pos"), "new");
  EXPECT_EQ(Look({"clerkgrp.pos"}).verdict, Verdict::kWaiting);
  claim = Look({"clerkgrp.pos"});
  ASSERT_EQ(claim.verdict, Verdict::kClaimed);
  EXPECT_EQ(ReadFileText(claim.paths[0]), "new");
}

}  // namespace
}  // namespace kelvane
