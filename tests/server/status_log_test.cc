/*
 * Checks the status log, the settings object and the crash reports against real files in temporary
 * folders. The status log tests share a fixture whose clock is a plain variable, so a test moves
 * time by assigning it and can compare whole file contents. The crash report tests work on
 * process-wide state instead: the folder, the count per minute and the single status log instance.
 * They therefore set the folder before reporting, and reset the count wherever an earlier report
 * would use up the allowance.
 */
#include "server/status_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "server/debug_config.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

class StatusLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_.SetDataPath(dir_.path());
    // The lambda reads now_ afresh on each call, so a later assignment to now_ changes the time of
    // the next message.
    log_.SetClock([this] { return now_; });
  }
  // Declared before log_, so it is destroyed after it and the folder outlives the log that writes
  // into it.
  TempDir dir_;
  StatusLog log_;
  DateTime now_{2026, 6, 21, 9, 5, 7, 47};
};

TEST_F(StatusLogTest, DateTimeAndSourceLinesOnlyWhenChanged) {
  log_.Write("VCL", "Server Started: V16.06.21");
  now_.millisecond = 300;
  log_.Write("VCL", "second message");  // same second, same source
  log_.Write("Server", "a");            // alternating sources
  log_.Write("VCL", "b");
  // The new date brings back the date and time lines, but VCL was also the last source, so no
  // source line comes before "005 c".
  now_ = DateTime{2026, 6, 22, 0, 0, 1, 5};  // just after midnight
  log_.Write("VCL", "c");
  // The name keeps the minute of the first write, even though the last message falls on the next
  // day.
  EXPECT_EQ(log_.FileName(), dir_.path() + "/Debug/STATUS-2026-06-21-09-05.TXT");
  EXPECT_EQ(ReadFileText(log_.FileName()),
            "21/06/2026\r\n09:05:07\r\nVCL\r\n  047 Server Started: V16.06.21\r\n"
            "  300 second message\r\n"
            "Server\r\n  300 a\r\n"
            "VCL\r\n  300 b\r\n"
            "22/06/2026\r\n00:00:01\r\n  005 c\r\n");
}

TEST_F(StatusLogTest, VerboseOnlyWhileSettingIsOn) {
  bool verbose = false;
  log_.SetVerboseQuery([&] { return verbose; });
  log_.Verbose("Server", "Listening...");
  EXPECT_EQ(log_.FileName(), "");  // nothing written, not even the file
  verbose = true;
  log_.Verbose("Server", "Listening...");
  EXPECT_NE(ReadFileText(log_.FileName()).find("  047 Listening...\r\n"), std::string::npos);
}

TEST_F(StatusLogTest, LongMessagesAreCut) {
  const std::string at_limit(StatusLog::kMaxMessageBytes, 'a');
  log_.Write("VCL", at_limit);
  // 1 << 20 is 1048576, the number expected in the suffix: it gives the full length, not the bytes
  // kept. The message exactly at the limit gets no suffix.
  log_.Write("VCL", std::string(1 << 20, 'b'));
  std::string text = ReadFileText(log_.FileName());
  EXPECT_NE(text.find("  047 " + at_limit + "\r\n"), std::string::npos);
  EXPECT_NE(text.find("  047 " + std::string(StatusLog::kMaxMessageBytes, 'b') +
                      "... (1048576 bytes)\r\n"),
            std::string::npos);
  EXPECT_LT(text.size(), 3 * StatusLog::kMaxMessageBytes);
}

TEST_F(StatusLogTest, SecondRunInSameMinuteKeepsEarlierLines) {
  log_.Write("VCL", "first run");
  log_.Close();
  // The clock has not moved, so reopening arrives at the same file name and has to append rather
  // than truncate.
  log_.Write("VCL", "second run");
  std::string text = ReadFileText(log_.FileName());
  EXPECT_NE(text.find("first run"), std::string::npos);
  EXPECT_NE(text.find("second run"), std::string::npos);
}

TEST_F(StatusLogTest, AFolderThatRefusesTheLogIsToldAndTheLogResumesWhenItCan) {
  // A plain file takes the folder's name, so the folder cannot be created.
  std::ofstream(dir_ / "Debug") << "a file where the folder should be";
  log_.Write("VCL", "refused");
  EXPECT_FALSE(log_.Writable());
  std::filesystem::remove(dir_ / "Debug");
  log_.Write("VCL", "written");
  EXPECT_TRUE(log_.Writable());
  const std::string text = ReadFileText(log_.FileName());
  EXPECT_EQ(text.find("refused"), std::string::npos);
  // The date, time and source lines must appear here, so the refused message may not count as
  // having printed them.
  EXPECT_NE(text.find("21/06/2026\r\n09:05:07\r\nVCL\r\n  047 written\r\n"), std::string::npos);
}

TEST_F(StatusLogTest, LogsOlderThanTheDaysKeptAreRemoved) {
  // Files of earlier runs, last written some days before the clock's date: the naming with the
  // year and the older one without it.
  std::filesystem::create_directories(dir_ / "Debug");
  // tm counts years from 1900 and months from 0, so June 2026 becomes 126 and 5. With tm_isdst at
  // -1, mktime works out daylight saving itself.
  std::tm tm{};
  tm.tm_year = now_.year - 1900;
  tm.tm_mon = now_.month - 1;
  tm.tm_mday = now_.day;
  tm.tm_hour = now_.hour;
  tm.tm_isdst = -1;
  const std::time_t today = std::mktime(&tm);
  struct Case {
    const char* name;
    int days_old;
    bool kept;
  };
  // Ages are counted from 21 June: 1 May is 51 days back, over the 30 kept. NOTES.TXT is the
  // oldest but stays, as its name is not that of a status log.
  const Case cases[] = {{"STATUS-2026-05-01-10-00.TXT", 51, false},
                        {"STATUS-04-01-10-00.TXT", 81, false},
                        {"STATUS-2026-06-01-10-00.TXT", 20, true},
                        {"STATUS-2026-06-20-10-00.TXT", 1, true},
                        {"NOTES.TXT", 400, true}};
  for (const Case& c : cases) {
    const std::string path = dir_ / ("Debug/" + std::string(c.name));
    std::ofstream(path) << "old run\r\n";
    // Sets access and modification time alike; without this each file would look written just now.
    utimbuf times{today - c.days_old * 86400, today - c.days_old * 86400};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  log_.SetKeepDays(30);
  log_.Write("VCL", "Server Started");
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir_ / ("Debug/" + std::string(c.name))), c.kept) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(log_.FileName()));
  // A server that keeps running: at the next change of date, files that have grown too old go.
  const std::string month_old = dir_ / "Debug/STATUS-2026-05-22-10-00.TXT";
  std::ofstream(month_old) << "old run\r\n";
  // This is 22 May at about 11:00. At 09:05 on 21 June the file is some two hours short of 30
  // days; just after midnight on 22 June it is about 30 days and 13 hours old.
  utimbuf times{today - 30 * 86400 + 7200, today - 30 * 86400 + 7200};
  ASSERT_EQ(::utime(month_old.c_str(), &times), 0);
  log_.Write("VCL", "same day");
  EXPECT_TRUE(std::filesystem::exists(month_old));
  now_ = DateTime{2026, 6, 22, 0, 0, 1, 5};
  log_.Write("VCL", "next day");
  EXPECT_FALSE(std::filesystem::exists(month_old));
  EXPECT_TRUE(std::filesystem::exists(log_.FileName()));
}

TEST(DebugConfig, DefaultsAndWriteBackOfChangesOnly) {
  TempDir dir;
  std::string file = dir.path() + "/ServerConfig.ini";
  {
    tConfig config(file);
    EXPECT_FALSE(config.DebugEnabled());
    // 180 minutes is 03:00.
    EXPECT_EQ(config.BackupMinuteOfDay(), 180);
    EXPECT_EQ(config.BackupPath(), "");
    EXPECT_EQ(config.StatusLogDays(), 30);
    // An empty path: the environment's folder, else the data folder's own, never the working one.
    ::unsetenv("KELVANE_BACKUP_DIR");
    EXPECT_EQ(config.BackupFolder("/srv/pos"), "/srv/pos/Backup");
    ::setenv("KELVANE_BACKUP_DIR", "/var/backups/kelvane", 1);
    EXPECT_EQ(config.BackupFolder("/srv/pos"), "/var/backups/kelvane");
    ::unsetenv("KELVANE_BACKUP_DIR");
    ASSERT_TRUE(config.Save());
  }
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing changed, nothing written
  std::ofstream(file)
      << "[Debug]\nEnabled=1\nStatusLogDays=7\n[Backup]\nTime=22:30\nPath=/srv/backup/\n";
  tConfig config(file);
  EXPECT_TRUE(config.DebugEnabled());
  EXPECT_EQ(config.BackupMinuteOfDay(), 22 * 60 + 30);
  EXPECT_EQ(config.BackupPath(), "/srv/backup/");
  EXPECT_EQ(config.BackupFolder("/srv/pos"), "/srv/backup/");
  EXPECT_EQ(config.StatusLogDays(), 7);
  // The program changes the time; the administrator meanwhile changes the path on disk. Saving
  // writes the time and keeps the administrator's path.
  config.SetBackupMinuteOfDay(23 * 60);
  // Replaces the file behind the loaded config, also dropping StatusLogDays. The saved text must
  // not bring that key back, since only the changed time is written.
  std::ofstream(file) << "[Debug]\nEnabled=1\n[Backup]\nTime=22:30\nPath=/mnt/usb/\n";
  ASSERT_TRUE(config.Save());
  EXPECT_EQ(ReadFileText(file),
            "[Debug]\r\nEnabled=1\r\n[Backup]\r\nTime=23:00:00\r\nPath=/mnt/usb/\r\n");
  EXPECT_EQ(ParseTimeOfDay("25:00"), -1);
  EXPECT_EQ(ParseTimeOfDay("x"), -1);
}

}  // namespace
}  // namespace kelvane

#include "server/crash_report.h"

namespace kelvane {
namespace {

// The CRASH-*.TXT files of a folder.
size_t CrashReports(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    // rfind with position 0 matches only at the start of the name; the comparison adds 1 or 0.
    n += e.path().filename().string().rfind("CRASH-", 0) == 0;
  }
  return n;
}

TEST(CrashReport, ReportsAreCutRateBoundAndRotated) {
  TempDir dir;
  // Reports over the limit leave their trace in this log, which is read back below.
  StatusLog::Instance().SetDataPath(dir.path());
  CrashReport::SetFolder(dir.path());
  CrashReport::ResetRate();
  // A message of a megabyte (a request quoted whole) is cut.
  std::string path = CrashReport::Report("RxTx 1", std::string(1 << 20, 'x'));
  ASSERT_FALSE(path.empty());
  std::string text = ReadFileText(path);
  EXPECT_NE(text.find(std::string(CrashReport::kMaxMessageBytes, 'x') + "... (1048576 bytes)"),
            std::string::npos);
  EXPECT_LT(text.size(), CrashReport::kMaxMessageBytes + 16384);
  // A flood within a minute writes kMaxPerMinute reports; the rest are only logged.
  for (int i = 0; i < 3 * CrashReport::kMaxPerMinute; ++i) {
    // The literal is split after \xA6 because a hex escape would otherwise take in the digits of
    // 100.
    CrashReport::Report("RxTx 1",
                        "Command Incomplete : TABLE\xA6"
                        "100\xA6GROUP");
  }
  // The megabyte report above already used one place, so the loop adds one fewer than the limit.
  // The log's last count is likewise three times the limit plus one.
  EXPECT_EQ(CrashReports(dir.path()), static_cast<size_t>(CrashReport::kMaxPerMinute));
  std::string log = ReadFileText(StatusLog::Instance().FileName());
  EXPECT_NE(log.find("no crash report, " + std::to_string(3 * CrashReport::kMaxPerMinute + 1) +
                     " this minute"),
            std::string::npos);
  // Older reports beyond the kept number go, the oldest first.
  for (size_t i = 0; i < CrashReport::kKeep; ++i) {
    std::string old = dir.path() + "/CRASH-20200101-000000-" + std::to_string(i) + ".TXT";
    std::ofstream(old) << "old";
    // File i is 100 - i hours old, so number 0 is the oldest and goes first, while the highest
    // number is the youngest of the old ones.
    std::filesystem::last_write_time(
        old, std::filesystem::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  // The flood used up this minute's allowance; without the reset the next call would write no
  // report.
  CrashReport::ResetRate();
  path = CrashReport::Report("RxTx 1", "after");
  EXPECT_TRUE(std::filesystem::exists(path));
  // The new report counts towards the kept number.
  EXPECT_EQ(CrashReports(dir.path()), CrashReport::kKeep);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/CRASH-20200101-000000-0.TXT"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/CRASH-20200101-000000-" +
                                      std::to_string(CrashReport::kKeep - 1) + ".TXT"));
  CrashReport::ResetRate();
  // The instance outlives this test's folder, so its file is closed and its path dropped before
  // the folder goes.
  StatusLog::Instance().Close();
  StatusLog::Instance().SetDataPath("");
}

TEST(CrashReport, ReportHoldsMessageThreadAndStack) {
  TempDir dir;
  CrashReport::SetFolder(dir.path());
  SetCurrentThreadName("RxTx 7");
  std::string path = CrashReport::Report("RxTx 7", "Debug break by user");
  ASSERT_FALSE(path.empty());
  std::string text = ReadFileText(path);
  EXPECT_EQ(text.rfind("Message: Debug break by user\r\nThread: RxTx 7\r\nStack:\r\n", 0), 0u);
  // The three header lines take 54 bytes, so more than 60 means text follows "Stack:".
  EXPECT_GT(text.size(), 60u);  // at least one frame follows
}

}  // namespace
}  // namespace kelvane
