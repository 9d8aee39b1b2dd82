// The maintenance actions: when the daily backup is due, the backup on the main loop's timer
// with its progress and its failure message, the reindex from the menu, and the reset of the
// suspended sales to the shop's industry (also against a terminal holding a record lock).

#include "shell/maintenance.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "data/srvdm.h"
#include "data/structure_check.h"
#include "dbf/tabledataset.h"
#include "server/debug_config.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "support/tables.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;
using Message = std::pair<std::string, std::string>;  // text, title

// All the tests' moments lie in June 2016, so a case names just the day and the time. Milliseconds
// default to 0 and are given only where a case sits right at an edge.
DateTime At(int d, int hh, int nn, int ss, int ms = 0) {
  DateTime t;
  t.year = 2016, t.month = 6, t.day = d;
  t.hour = hh, t.minute = nn, t.second = ss, t.millisecond = ms;
  return t;
}

TEST(BackupSchedule, DueStrictlyInsideTheHourAfterTheTimeOncePerDay) {
  // The backup time is a minute of the day: 3 * 60 = 180 stands for 03:00.
  const int three = 3 * 60;
  const std::optional<CalendarDate> none, today{{2016, 6, 21}}, yesterday{{2016, 6, 20}};
  // Both ends of the hour are excluded: 03:00:00.000 is not due and 03:00:00.001 is, 03:59:59.999
  // is still due and 04:00:00.000 is not. At 03:30 a last backup of the same day makes it not due,
  // one of the day before does not.
  struct Case {
    DateTime now;
    std::optional<CalendarDate> last;
    bool due;
  } cases[] = {
      {At(21, 2, 59, 59, 999), none, false}, {At(21, 3, 0, 0), none, false},
      {At(21, 3, 0, 0, 1), none, true},      {At(21, 3, 0, 1), none, true},
      {At(21, 3, 59, 0), none, true},        {At(21, 3, 59, 59, 999), none, true},
      {At(21, 4, 0, 0), none, false},        {At(21, 3, 30, 0), today, false},
      {At(21, 3, 30, 0), yesterday, true},   {At(21, 23, 0, 0), yesterday, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BackupDue(c.now, three, c.last), c.due)
        << c.now.hour << ":" << c.now.minute << ":" << c.now.second << "." << c.now.millisecond
        << (c.last ? " last " + std::to_string(c.last->day) : "");
  }
  // A window that would run past midnight ends there.
  EXPECT_TRUE(BackupDue(At(21, 23, 59, 0), 23 * 60 + 30, none));
  // 23:30 plus an hour would reach 00:30 of the next day, but 00:10 is measured on its own day:
  // minute 10 lies before minute 1410, so nothing is due.
  EXPECT_FALSE(BackupDue(At(21, 0, 10, 0), 23 * 60 + 30, none));
}

TEST(BackupSchedule, TheTimerWaitsForTheFirstSecondAfterTheTimeOfTheNextDayDue) {
  const int three = 3 * 60;
  const std::optional<CalendarDate> none, today{{2016, 6, 21}}, tomorrow{{2016, 6, 22}};
  // The planned moment is one second after the backup time. 03:00:00.999 therefore still plans the
  // 21st, while 03:00:01 is already too late for it and plans the 22nd. A last backup on the 21st
  // moves the plan to the 22nd even at 02:00.
  struct Case {
    DateTime now;
    std::optional<CalendarDate> last;
    int day;  // of the planned backup (June 2016)
  } cases[] = {
      {At(21, 2, 59, 0), none, 21},     {At(21, 3, 0, 0), none, 21},
      {At(21, 3, 0, 0, 999), none, 21}, {At(21, 3, 0, 1), none, 22},
      {At(21, 23, 0, 0), none, 22},     {At(21, 2, 0, 0), today, 22},
      {At(21, 2, 0, 0), tomorrow, 23},  // the clock set back past the last backup's day
      {At(30, 12, 0, 0), none, 31},     // June has 30 days: the next is 1 July
  };
  for (const Case& c : cases) {
    const CalendarDate planned = NextBackupDay(c.now, three, c.last);
    // Day 31 in the table is a marker, since June has no such day; it is turned into 1 July here
    // so that the other cases can stay plain June days.
    const CalendarDate expected =
        c.day == 31 ? CalendarDate{2016, 7, 1} : CalendarDate{2016, 6, c.day};
    EXPECT_EQ(planned, expected) << c.now.day << " " << c.now.hour << ":" << c.now.minute;
  }
  // Minute 90 is 01:30, and the extra second puts the moment inside the window, whose start itself
  // is not due.
  const DateTime moment = BackupMoment({2016, 6, 21}, 90);
  EXPECT_EQ(std::tie(moment.day, moment.hour, moment.minute, moment.second),
            std::make_tuple(21, 1, 30, 1));
}

// Runs a TDailyBackup on an event loop in its own thread, with the clock, the message box and the
// timer replaced by hooks. mu_ guards now_, messages_ and armed_, which the hooks use while the
// test thread reads or sets them. A test fills hooks_ and config_ first, then calls Make(), then
// drives the backup through Check() or WakeAt().
class DailyBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop has to be running before the first loop_.Call, which hands its work to this thread
    // and waits for the result.
    loop_thread_ = std::thread([this] { loop_.Run(); });
    hooks_.clock = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    hooks_.message_box = [this](const std::string& text, const std::string& title) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(text, title);
    };
    // The test's clock is not the machine's: the timer is set here, and the test wakes it.
    hooks_.arm = [this](const DateTime& moment) {
      std::lock_guard lock(mu_);
      // Every moment is kept in the order it was set; Armed() reads the last one.
      armed_.push_back(moment);
    };
  }
  void TearDown() override {
    // The backup is destroyed on the loop's thread, so this has to come before Quit(): afterwards
    // no loop would be left to run the call. The join comes last, because destroying a thread that
    // is still joinable ends the process.
    loop_.Call([this] { backup_.reset(); });
    loop_.Quit();
    loop_thread_.join();
  }
  void SetNow(const DateTime& t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // The hooks are handed over here, so a change to hooks_ belongs before this call.
  void Make() { backup_ = std::make_unique<TDailyBackup>(loop_, config_, data_.path(), hooks_); }
  // Asks on the loop's thread whether a backup is due and starts it if so. True means that one was
  // started, not that it has finished; Idle() waits for that.
  bool Check() {
    return loop_.Call([this] { return backup_->Check(); });
  }
  // The timer went off, or the clock was set, at `t`.
  void WakeAt(const DateTime& t) {
    // The clock moves first, so that Wake() already finds the new time.
    SetNow(t);
    loop_.Call([this] { backup_->Wake(); });
  }
  // The moment the timer was set for last.
  std::string Armed() {
    // Gives the day and the time, as in "21 03:00:01", or "none" as long as no timer has been set.
    std::lock_guard lock(mu_);
    if (armed_.empty()) return "none";
    const DateTime& m = armed_.back();
    return std::to_string(m.day) + " " + FormatTime(m);
  }
  // Waits until the running backup has ended. What a run hook has written into a test's local
  // variables is read after this.
  bool Idle() {
    return WaitFor([this] { return !backup_->Running(); });
  }
  // Returns a copy made under the lock, so the caller can compare it while the hooks go on adding.
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

  // Members are initialised in the order they are declared: data_ has to stand before config_,
  // whose file path is built from it.
  TempDir data_, target_;
  tConfig config_{data_ / "ServerConfig.ini"};
  EventLoop loop_;
  std::thread loop_thread_;
  std::mutex mu_;
  // One second before 03:00, so a test starts with the window still closed unless it sets the
  // clock itself.
  DateTime now_ = At(21, 2, 59, 59);
  std::vector<Message> messages_;
  std::vector<DateTime> armed_;
  TDailyBackup::Hooks hooks_;
  std::unique_ptr<TDailyBackup> backup_;
};

TEST_F(DailyBackupTest, OneBackupADayInTheWindow) {
  // The hook writes to this vector by reference and without a lock. Waiting for Idle() after each
  // started backup keeps the reads below apart from the writes.
  std::vector<BackupRequest> runs;
  hooks_.run = [&](const BackupRequest& r) {
    runs.push_back(r);
    return BackupResult{true, BackupArchiveName(r.backup_path, r.today), {}, ""};
  };
  // The minute of the day is not set here; the times below rely on the configuration giving 03:00
  // by itself.
  config_.SetBackupPath("/srv/backup/");
  Make();
  EXPECT_FALSE(Check());
  SetNow(At(21, 3, 0, 1));
  EXPECT_TRUE(Check());
  ASSERT_TRUE(Idle());
  // 03:30 is still inside the window, so it is the backup already made on the 21st that makes this
  // check false.
  SetNow(At(21, 3, 30, 0));
  EXPECT_FALSE(Check());
  // A new day opens the window again, and 03:59:00 is still inside it.
  SetNow(At(22, 3, 59, 0));
  EXPECT_TRUE(Check());
  ASSERT_TRUE(Idle());
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(BackupArchiveName(runs[0].backup_path, runs[0].today),
            "/srv/backup/PosData 2016-06-21.ZIP");
  EXPECT_EQ(runs[1].today.day, 22);
  EXPECT_EQ(runs[1].data_path, data_.path());
  EXPECT_TRUE(Messages().empty());

  // A server started when the window has passed makes no backup that day.
  loop_.Call([this] { backup_.reset(); });
  // 04:00:00 is the first moment after the window, so nothing is due although the 23rd has had no
  // backup.
  SetNow(At(23, 4, 0, 0));
  Make();
  EXPECT_FALSE(Check());
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(DailyBackupTest, ProgressWhileRunningAndTheLibrarysTextOnFailure) {
  // The gate holds the replaced backup in the middle of its run, so that the progress can be
  // looked at while it stands still at 40 percent.
  std::mutex gate;
  std::condition_variable opened;
  bool open = false;
  hooks_.run = [&](const BackupRequest& r) {
    // The file is reported before the percentage. Once the test sees 40 percent, the status line
    // is therefore certain to hold the file name.
    r.on_file("PLU__100.DBF");
    r.on_progress(40);
    std::unique_lock lock(gate);
    // The wait tests the flag as well, so it also ends when the gate was opened before the hook
    // got here.
    opened.wait(lock, [&] { return open; });
    return BackupResult{false, "", {}, "Failure to create temporary file: Permission denied"};
  };
  Make();
  SetNow(At(21, 3, 0, 1));
  ASSERT_TRUE(Check());
  // Check() returns while the backup goes on beside it, so the progress has to be waited for.
  ASSERT_TRUE(WaitFor([&] { return backup_->CurrentProgress().percent == 40; }));
  TDailyBackup::Progress p = backup_->CurrentProgress();
  EXPECT_TRUE(p.visible);
  EXPECT_EQ(p.title, "Backup POS Data");
  EXPECT_EQ(p.status, "PLU__100.DBF");
  EXPECT_FALSE(Check());  // due again only tomorrow
  {
    // The flag is changed under the mutex the waiting side uses; otherwise the notification could
    // fall between its test of the flag and its going to sleep, and be lost.
    std::lock_guard lock(gate);
    open = true;
  }
  opened.notify_all();
  ASSERT_TRUE(Idle());
  EXPECT_FALSE(backup_->CurrentProgress().visible);
  // The text of the result is shown unchanged. It is read straight after Idle(), so the message
  // has to be out before Running() turns false.
  EXPECT_EQ(
      Messages(),
      (std::vector<Message>{{"Failure to create temporary file: Permission denied", "Sorry!"}}));
}

TEST_F(DailyBackupTest, TimerWritesTheArchiveIntoBackupPath) {
  // No run hook is set in this test, so the real backup does the work, and this table gives it a
  // file to pack.
  MakeTable(data_ / "PLU__100.DBF", {"CODE;C;16;0"}, {{{"CODE", "A1"}}});
  config_.SetBackupPath(target_.path());  // no final "/"
  config_.SetBackupMinuteOfDay(3 * 60);
  // Exactly 03:00:00 is not yet due, so Start() plans the same day, one second later.
  SetNow(At(21, 3, 0, 0));
  Make();
  loop_.Call([this] { backup_->Start(); });
  EXPECT_EQ(Armed(), "21 03:00:01");
  WakeAt(At(21, 3, 0, 1));
  // The timer is already set for the next day when Wake() returns, without waiting for the
  // archive.
  EXPECT_EQ(Armed(), "22 03:00:01");
  const std::string archive = target_ / "PosData 2016-06-21.ZIP";
  // The archive can be visible before the backup has ended, hence the further wait for Idle()
  // before the results are read.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(archive); }, 10000ms));
  ASSERT_TRUE(Idle());
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(backup_->LastBackup(), (CalendarDate{2016, 6, 21}));
}

TEST_F(DailyBackupTest, ServerStartedLateInTheWindowBacksUpAtOnce) {
  MakeTable(data_ / "PLU__100.DBF", {"CODE;C;16;0"}, {{{"CODE", "A1"}}});
  config_.SetBackupPath(target_.path());
  config_.SetBackupMinuteOfDay(3 * 60);
  // One minute before the window closes. The regular moment, 03:00:01, has passed, yet Start()
  // sets the timer for the present instead of for the 22nd.
  SetNow(At(21, 3, 59, 0));
  Make();
  loop_.Call([this] { backup_->Start(); });
  EXPECT_EQ(Armed(), "21 03:59:00");  // now
  WakeAt(At(21, 3, 59, 0));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(target_ / "PosData 2016-06-21.ZIP"); },
                      10000ms));
  ASSERT_TRUE(Idle());
}

// The clock does what it likes: a daylight-saving morning, a step over the backup's time, a
// step back after it. The backup starts at the first second after its time, once a day.
TEST_F(DailyBackupTest, OnceADayAtItsTimeWhateverTheClockDid) {
  // Both counts run on through all the scenarios below; they are plain integers, read after
  // settle() has seen the backup end.
  int runs = 0, cleanups = 0;
  hooks_.run = [&](const BackupRequest& r) {
    ++runs;
    return BackupResult{true, BackupArchiveName(r.backup_path, r.today), {}, ""};
  };
  hooks_.after_backup = [&] { ++cleanups; };
  // An ASSERT inside a lambda leaves just the lambda: a failure is recorded, but the test goes on.
  auto settle = [&] { ASSERT_TRUE(Idle()); };

  // 01:30 on the morning the clock springs forward from 02:00 to 03:00: planned for 01:30:01.
  config_.SetBackupMinuteOfDay(90);
  SetNow(At(21, 0, 0, 0));
  Make();
  loop_.Call([this] { backup_->Start(); });
  EXPECT_EQ(Armed(), "21 01:30:01");
  WakeAt(At(21, 1, 30, 1));
  settle();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Armed(), "22 01:30:01");
  loop_.Call([this] { backup_.reset(); });

  // 03:00, the clock stepped from 02:58 to 03:59 (the timer wakes for the change) or to 04:30:
  // the moment has passed, the backup starts at once.
  config_.SetBackupMinuteOfDay(180);
  // 04:30 lies outside the hour after 03:00, where BackupDue says no. The backup still starts,
  // because Wake() finds that the moment planned for that day has passed.
  for (const DateTime& stepped : {At(21, 3, 59, 0), At(21, 4, 30, 0)}) {
    SetNow(At(21, 2, 58, 0));
    Make();
    loop_.Call([this] { backup_->Start(); });
    EXPECT_EQ(Armed(), "21 03:00:01");
    // The count is compared with its value before this step, since earlier scenarios have raised
    // it already.
    const int before = runs;
    WakeAt(stepped);
    settle();
    EXPECT_EQ(runs, before + 1) << FormatTime(stepped);
    loop_.Call([this] { backup_.reset(); });
  }

  // Set back an hour after the backup, and a clock set without reaching the moment: no second
  // backup that day, the plan stays the next day's.
  SetNow(At(21, 2, 0, 0));
  Make();
  loop_.Call([this] { backup_->Start(); });
  WakeAt(At(21, 2, 30, 0));  // the clock was set, not far enough
  EXPECT_EQ(Armed(), "21 03:00:01");
  WakeAt(At(21, 3, 0, 1));
  settle();
  const int after = runs;
  // The clock is back before 03:00 on a day that has its backup. Without the memory of that day,
  // the moment would come round a second time.
  WakeAt(At(21, 2, 0, 1));
  settle();
  EXPECT_EQ(runs, after);
  EXPECT_EQ(Armed(), "22 03:00:01");
  WakeAt(At(22, 3, 0, 1));
  settle();
  EXPECT_EQ(runs, after + 1);
  EXPECT_EQ(cleanups, runs);  // the clean-up follows every daily backup
}

// The real wall-clock timer: a server started in the window backs up through it at once.
TEST_F(DailyBackupTest, WallClockTimerWakesTheBackup) {
  // The time is read once, so that the window set below and the expected next day come from the
  // same moment.
  const DateTime now = Now();
  const int minute = now.hour * 60 + now.minute;
  // Minute 0 would make the backup time below -1, and late in the evening the window or the next
  // plan could cross midnight during the test.
  if (minute < 1 || minute > 22 * 60) GTEST_SKIP() << "needs the window inside today";
  // Atomic because WaitFor reads it while the backup may be counting.
  std::atomic<int> runs{0};
  hooks_.run = [&](const BackupRequest& r) {
    ++runs;
    return BackupResult{true, BackupArchiveName(r.backup_path, r.today), {}, ""};
  };
  // Empty hooks take the place of the fixture's fakes, so the backup falls back on the real clock
  // and its own timer.
  hooks_.clock = nullptr;
  hooks_.arm = nullptr;
  // At 10:15, minute 615, the backup time becomes 614, that is 10:14, so the present lies inside
  // the window.
  config_.SetBackupMinuteOfDay(minute - 1);
  Make();
  loop_.Call([this] { backup_->Start(); });
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; }, 10000ms));
  ASSERT_TRUE(Idle());
  const std::optional<CalendarDate> planned = loop_.Call([this] { return backup_->Planned(); });
  ASSERT_TRUE(planned.has_value());
  // As Julian day numbers, tomorrow is simply one more, also at the end of a month or a year.
  EXPECT_EQ(DbfDate::ToJulian(*planned), DbfDate::ToJulian(now.year, now.month, now.day) + 1);
  EXPECT_EQ(runs.load(), 1);
}

// --- Reset suspended sales -------------------------------------------------------------------

class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display is set for the whole process and the lambda refers to this fixture, so TearDown
    // has to take it away again before the fixture goes.
    TRxTx::SetProgressDisplay([this](std::string_view t) { progress_.emplace_back(t); });
    // The IDs 12 and 13 differ from the values a reset writes, 0 and 9999, so a changed sale can
    // be told from an untouched one.
    MakeTable(data_ / "susp_100.dbf", {"NAME;C;16;0", "ID;N;4;0", "CODE;C;16;0"},
              {{{"NAME", "T1"}, {"ID", "12"}, {"CODE", "PIE"}},
               {{"NAME", "T2"}, {"ID", "13"}, {"CODE", "TEA"}}});
  }
  void TearDown() override { TRxTx::SetProgressDisplay(nullptr); }
  void Settings(const std::vector<Row>& rows) {
    MakeTable(data_ / "VENDEX.DBF", {"SECTION;C;20;0", "VALUE;C;30;0"}, rows);
  }
  // The IDs as text, in the order of the records.
  Lines Ids() {
    Lines ids;
    for (const Row& r : Rows(data_ / "susp_100.dbf")) ids.push_back(r.at("ID"));
    return ids;
  }
  bool Reset() {
    return ResetSuspendedSales(data_.path(), [this](const std::string& m, const std::string& t) {
      messages_.emplace_back(m, t);
    });
  }

  TempDir data_;
  Lines progress_;
  std::vector<Message> messages_;
};

TEST_F(ResetTest, IdOfTheIndustryOrAMessageAndNoChange) {
  // Industry 1 gives ID 0 and industry 2 gives 9999. The second case has two "Reg:Industry"
  // records, and the first of them counts. The third differs just in the case of one letter and is
  // not found. The last two stop before the first sale is touched.
  struct Case {
    std::vector<Row> settings;
    Lines ids;
    std::vector<Message> messages;
    Lines progress;
  } cases[] = {
      {{{{"SECTION", "Store:ID"}, {"VALUE", "2"}}, {{"SECTION", "Reg:Industry"}, {"VALUE", "1"}}},
       {"0", "0"},
       {},
       {"Loading industry...", "1 - 0", "Updating sale T1", "Updating sale T2", "Done."}},
      {{{{"SECTION", "Reg:Industry"}, {"VALUE", "2"}},
        {{"SECTION", "Reg:Industry"}, {"VALUE", "0"}}},
       {"9999", "9999"},
       {},
       {"Loading industry...", "2 - 9999", "Updating sale T1", "Updating sale T2", "Done."}},
      {{{{"SECTION", "Reg:industry"}, {"VALUE", "2"}}},
       {"12", "13"},
       {{"Could not load store industry code", "Sorry"}},
       {"Loading industry..."}},
      {{{{"SECTION", "Reg:Industry"}, {"VALUE", "7"}}},
       {"12", "13"},
       {{"Unknown industry code 7", "Sorry"}},
       {"Loading industry..."}},
  };
  for (const Case& c : cases) {
    Settings(c.settings);
    progress_.clear();
    messages_.clear();
    EXPECT_EQ(Reset(), c.messages.empty());
    EXPECT_EQ(Ids(), c.ids);
    EXPECT_EQ(messages_, c.messages);
    EXPECT_EQ(progress_, c.progress);
    // Puts the IDs back to 12 and 13; otherwise the third case would find the 9999 of the second
    // and could not show that nothing changed.
    MakeTable(data_ / "susp_100.dbf", {"NAME;C;16;0", "ID;N;4;0", "CODE;C;16;0"},
              {{{"NAME", "T1"}, {"ID", "12"}}, {{"NAME", "T2"}, {"ID", "13"}}});
  }
  // Without vendex.dbf the table's own error is shown.
  std::filesystem::remove(data_ / "VENDEX.DBF");
  messages_.clear();
  EXPECT_FALSE(Reset());
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].second, "Error");
}

TEST_F(ResetTest, RecordLockedByATerminalStopsTheResetThere) {
  Settings({{{"SECTION", "Reg:Industry"}, {"VALUE", "2"}}});
  // Two pipes keep the processes in step: through the first the child tells that it has the lock,
  // through the second the test lets it go.
  int locked[2], done[2];
  ASSERT_EQ(0, ::pipe(locked));
  ASSERT_EQ(0, ::pipe(done));
  pid_t pid = ::fork();
  if (pid == 0) {  // a terminal holding the second sale's record lock
    TableDataSet t;
    t.SetDatabaseName(data_.path());
    t.SetTableName("SUSP_100.DBF");
    t.SetLockProtocol(LockProtocol::Default);
    t.Open();
    // The lock is on the second sale, so the reset gets through the first one before it is
    // stopped.
    t.GoTo(2);
    char c = t.LockRecord() ? 'y' : 'n';
    // The read blocks and so keeps the lock held until the test has looked at the outcome. _exit
    // ends the child without running the destructors and exit handlers it inherited from the test
    // process.
    if (::write(locked[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) ::_exit(2);
    ::_exit(0);
  }
  char c = 0;
  // Waits for the child's answer; without it the reset could run before the record is locked.
  ASSERT_EQ(1, ::read(locked[0], &c, 1));
  ASSERT_EQ('y', c);
  EXPECT_FALSE(Reset());
  EXPECT_EQ(Ids(), (Lines{"9999", "13"}));  // the first one stays updated
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].first.find("Server Lock Failed in "), std::string::npos)
      << messages_[0].first;
  // Lets the child end; its exit status 0 then says that both pipe operations went through.
  ASSERT_EQ(1, ::write(done[1], "x", 1));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
  for (int fd : {locked[0], locked[1], done[0], done[1]}) ::close(fd);
}

// --- Reindex from the menu -----------------------------------------------------------------

TEST(MenuReindex, EmptiesTheActivityLogAndReportsTheOutcome) {
  TempDir data;
  // This setting is not tied to an object of the test, so it is put back to true at the end for
  // the tests that follow.
  SetBackupOfferPending(false);
  TSrvDM dm;
  CreateDataFolder(data.path(), dm);
  dm.SetDataPath(data.path());
  // The loop is not run here: MenuReindex does its work in the calling thread, and the log is read
  // as soon as it returns.
  EventLoop loop;
  tConfig config(data / "ServerConfig.ini");
  TfSrvMainSettings settings;
  settings.resolve_client_ip = false;
  TfSrvMain window(loop, config, settings);
  // If this line survived, it would come before "Start Reindex", which is expected to be the
  // first.
  window.AddActivity("an older line");
  std::vector<Message> messages;
  auto box = [&](const std::string& m, const std::string& t) { messages.emplace_back(m, t); };

  // An empty string means success; on failure the error text is returned.
  EXPECT_EQ(MenuReindex(window, dm, box), "");
  EXPECT_EQ(messages, (std::vector<Message>{{"Reindex successful!", "Reindex"}}));
  Lines log = window.ReplyDisplay();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "Start Reindex");
  EXPECT_EQ(log.back(), "End Reindex");

  // A general table that is no table fails the reindex.
  std::ofstream(data / std::string(GeneralIndexTable().front().table), std::ios::trunc)
      << "not a table";
  messages.clear();
  // The same error text is expected in three places: the return value, the message box and the
  // last line of the log.
  std::string error = MenuReindex(window, dm, box);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(messages, (std::vector<Message>{{error, "Reindex Failed"}}));
  EXPECT_EQ(window.ReplyDisplay().back(), "Reindex Failed : " + error);
  SetBackupOfferPending(true);
}

}  // namespace
}  // namespace kelvane
