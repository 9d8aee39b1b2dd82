// Housekeeping when the data path is set: the pre-load list, and the files the terminals leave
// behind (suspend work files, printer files, print logs), with a file another program holds open
// left alone.

#include "shell/housekeeping.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "data/catalogue.h"
#include "platform/filenames.h"
#include "server/status_log.h"
#include "support/child.h"
#include "support/files.h"
#include "support/tables.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Each test fills a temporary folder with small files, runs the clean-up functions on it, then
// compares the counts they return, the names left on disk and the lines in the status log. Age
// comes from two places: printer files are judged by their modification time, which is set back
// here, while print logs and journal day files are judged by the date in their name. The status
// log is one shared instance, so a test points it at its own folder first and closes it and clears
// the path at the end.
void Touch(const std::string& path, std::chrono::seconds age = std::chrono::seconds(0)) {
  std::ofstream(path) << "x";
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

Lines Files(const std::string& dir) {
  Lines names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to compare with fixed lists.
  // The order is by byte: "SUSP_100.DBF" comes before "SUS_9.DBF" because 'P' (0x50) is below '_'
  // (0x5F).
  std::sort(names.begin(), names.end());
  return names;
}

TEST(PreLoadList, FileLinesElseStoresWithPluTables) {
  TempDir dir;
  // Of these rows only 001 and 002 end up in the list: 003 has no PLU table, the second 001 adds
  // nothing and the empty number is skipped.
  MakeTable(dir / "STORLIST.DBF", {"STORENUM;C;3;0", "DIAL2;C;40;0"},
            {{{"STORENUM", "001"}},
             {{"STORENUM", "003"}},
             {{"STORENUM", "002"}},
             {{"STORENUM", "001"}},
             {{"STORENUM", ""}}});
  Touch(dir / "plu__001.dbf");
  Touch(dir / "PLU__002.DBF");  // names in any letter case
  EXPECT_EQ(PreLoadList(dir.path()), (Lines{"001", "002"}));

  std::ofstream(dir / "PRELOAD.TXT") << "\r\n";  // no store in it
  EXPECT_EQ(PreLoadList(dir.path()), (Lines{"001", "002"}));
  // Opening the stream again truncates the file. The stores keep the order of the lines, blanks
  // around them are trimmed and the empty line is skipped; neither 205 nor 100 needs a PLU table
  // here.
  std::ofstream(dir / "PRELOAD.TXT") << "205\r\n\r\n 100 \r\n";
  EXPECT_EQ(PreLoadList(dir.path()), (Lines{"205", "100"}));
}

TEST(Housekeeping, OldFilesGoFilesInUseAndRecentOnesStay) {
  TempDir dir;
  StatusLog::Instance().SetDataPath(dir.path());
  fs::create_directories(dir / "Table");
  fs::create_directories(dir / "Print");
  const std::string table = dir / "Table", print = dir / "Print";
  using std::chrono::hours;
  Touch(table + "/SUS_12.DBF");
  Touch(table + "/sus_7.dbf");
  Touch(table + "/SUS_9.DBF");
  // Begins with SUS but lacks the underscore after it, so it must survive.
  Touch(table + "/SUSP_100.DBF");
  // Only the .L01 file and KP2.L7 are both old enough and named with an L extension; the .TXT file
  // is just as old as the .L01 file and stays.
  Touch(print + "/LPT1.L01", hours(48));
  Touch(print + "/LPT1.L02", hours(1));
  Touch(print + "/LPT1.TXT", hours(48));
  Touch(print + "/KP2.L7", hours(72));
  // All four files are written now, so only the date in the name can make one old. Counted from 15
  // December 2026, 20261114 is 31 days back and goes, 20261115 is 30 days back and stays.
  for (const char* name : {"20161101.PLG", "20261115.PLG", "20261114.PLG", "20261201.PLG"}) {
    Touch(print + "/" + name);
  }

  // A terminal still has SUS_9.DBF open (shared), as a Clipper-compatible program opens it.
  Child holder = Spawn({"/usr/bin/python3", "-c",
                        "import fcntl, sys, time\n"
                        "f = open(sys.argv[1], 'rb')\n"
                        "fcntl.flock(f, fcntl.LOCK_SH | fcntl.LOCK_NB)\n"
                        "fcntl.lockf(f, fcntl.LOCK_SH | fcntl.LOCK_NB, 1, 0x7FFFFFFF)\n"
                        "print('ready', flush=True)\n"
                        "time.sleep(60)\n",
                        table + "/SUS_9.DBF"});
  // The child prints this only after taking both locks. Without the wait the clean-up could run
  // first and delete SUS_9.DBF too.
  ASSERT_EQ(ReadLines(holder.out, 1), "ready\n");

  EXPECT_EQ(DeleteOldSuspendFiles(table), 2);
  // Takes the real time, because Touch sets the ages relative to the current clock.
  EXPECT_EQ(DeleteOldPrinterFiles(print, std::time(nullptr)), 2);
  EXPECT_EQ(DeleteOldPrintLogs(print, DateTime{2026, 12, 15}), 2);
  ::kill(holder.pid, SIGTERM);
  Wait(holder.pid);
  ::close(holder.out);

  EXPECT_EQ(Files(table), (Lines{"SUSP_100.DBF", "SUS_9.DBF"}));
  // A print log dated exactly 30 days ago stays.
  EXPECT_EQ(Files(print), (Lines{"20261115.PLG", "20261201.PLG", "LPT1.L02", "LPT1.TXT"}));
  std::string log = ReadFileText(StatusLog::Instance().FileName());
  EXPECT_NE(log.find("Deleted 2 old suspend file(s).\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Deleted 1 file(s) for printer LPT1..\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Deleted 1 file(s) for printer KP2..\r\n"), std::string::npos) << log;
  // Closed before the temporary folder goes out of scope, since the log instance outlives the
  // test.
  StatusLog::Instance().Close();
  StatusLog::Instance().SetDataPath("");
}

// What the start clears away a long-running server clears once a day: old journal day files and
// old print logs, with a status-log line.
TEST(Housekeeping, DailyCleanUpDeletesOldJournalsAndPrintLogs) {
  TempDir dir;
  StatusLog::Instance().SetDataPath(dir.path());
  fs::create_directories(dir / "Journals");
  fs::create_directories(dir / "Print");
  for (const char* name : {"10.0.0.5 26-12-13.txt", "10.0.0.5 26-12-14.txt", "notes.txt"}) {
    Touch(dir / ("Journals/" + std::string(name)));
  }
  for (const char* name : {"20261114.PLG", "20261115.PLG"}) {
    Touch(dir / ("Print/" + std::string(name)));
  }
  // The period of 1 day applies to the journals: 26-12-13 is two days old and goes, 26-12-14 is
  // one day old and stays. The print logs still follow their 30 days.
  DailyCleanUp(dir.path(), 1, DateTime{2026, 12, 15});
  EXPECT_EQ(Files(dir / "Journals"), (Lines{"10.0.0.5 26-12-14.txt", "notes.txt"}));
  EXPECT_EQ(Files(dir / "Print"), (Lines{"20261115.PLG"}));
  std::string log = ReadFileText(StatusLog::Instance().FileName());
  EXPECT_NE(log.find("Daily clean-up: 1 old journal file(s) and 1 old print log(s) deleted.\r\n"),
            std::string::npos)
      << log;
  StatusLog::Instance().Close();
  StatusLog::Instance().SetDataPath("");
}

}  // namespace
}  // namespace kelvane
