/*
 * Plans and runs the daily backup, and carries out the menu's reindex and the reset of suspended
 * sales. The backup is a cycle: Plan picks the day, Arm sets the timer, Wake calls Check, and
 * Check starts a thread whose result is posted back to Finished. The plan and the day of the last
 * backup stay on the loop thread; the backup thread shares only the progress, under its mutex, and
 * atomic flags. running_ stays set from Check to the end of Finished and keeps a second backup
 * from starting.
 */
#include "shell/maintenance.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <tuple>

#include "data/srvdm.h"
#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "server/crash_report.h"
#include "server/debug_config.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/reindex_all.h"

namespace kelvane {

namespace {

// For 02:00:01.000 this gives 7201 * 1000 = 7,201,000.
int64_t MsOfDay(const DateTime& t) {
  return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.millisecond;
}

bool LaterDay(const DateTime& now, const CalendarDate& last) {
  // Tuples compare the year first, then month and day, so 1 January is later than 31 December of
  // the year before.
  return std::tie(now.year, now.month, now.day) > std::tie(last.year, last.month, last.day);
}

bool LaterDay(const CalendarDate& a, const CalendarDate& b) {
  return std::tie(a.year, a.month, a.day) > std::tie(b.year, b.month, b.day);
}

bool Before(const DateTime& a, const DateTime& b) {
  return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond) <
         std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second, b.millisecond);
}

}  // namespace

void LogOperatorMessage(const std::string& message, const std::string& title) {
  WriteStatus("VCL", title + ": " + message);
  std::fprintf(stderr, "%s: %s\n", title.c_str(), message.c_str());
}

// Both ends of the window are exclusive: for 02:00 it runs from 02:00:00.001 to 02:59:59.999. It
// is measured within one day, so a window opening at 23:30 ends at midnight. A `last` of today, or
// of a later day after the clock was set back, means not due.
bool BackupDue(const DateTime& now, int backup_minute, const std::optional<CalendarDate>& last) {
  if (last && !LaterDay(now, *last)) return false;
  const int64_t start = backup_minute * 60LL * 1000, ms = MsOfDay(now);
  return ms > start && ms < start + 60LL * 60 * 1000;
}

DateTime BackupMoment(const CalendarDate& day, int backup_minute) {
  DateTime t;
  t.year = day.year, t.month = day.month, t.day = day.day;
  // The extra second puts the moment inside BackupDue's window, which excludes the exact minute.
  t.hour = backup_minute / 60, t.minute = backup_minute % 60, t.second = 1;
  return t;
}

CalendarDate NextBackupDay(const DateTime& now, int backup_minute,
                           const std::optional<CalendarDate>& last) {
  int64_t day = DbfDate::ToJulian(now.year, now.month, now.day);
  if (last) day = std::max(day, DbfDate::ToJulian(*last) + 1);
  CalendarDate d = DbfDate::FromJulian(day);
  // One step is enough: only today's moment can have passed, and tomorrow's is always ahead. With
  // a 02:00 backup, no `last` and the time 03:00, the answer is tomorrow.
  if (!Before(now, BackupMoment(d, backup_minute))) d = DbfDate::FromJulian(day + 1);
  return d;
}

TDailyBackup::TDailyBackup(EventLoop& loop, tConfig& config, std::string data_path, Hooks hooks)
    : loop_(loop),
      config_(config),
      data_path_(std::move(data_path)),
      hooks_(std::move(hooks)),
      self_(std::make_shared<TDailyBackup*>(this)) {}

TDailyBackup::~TDailyBackup() {
  // Dropped first, so that a result already posted, or posted during the join below, finds no
  // object to call.
  self_.reset();
  if (timer_fd_ != -1) {
    // Unwatched before the close, since the system may give the descriptor's number to another
    // file.
    loop_.UnwatchFd(timer_fd_);
    ::close(timer_fd_);
  }
  // Set before the join, so that a backup polling `cancelled` can end early instead of holding up
  // the destructor.
  cancel_ = true;
  if (thread_.joinable()) thread_.join();
}

void TDailyBackup::Start() {
  if (!hooks_.arm && timer_fd_ == -1) {
    timer_fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd_ == -1) {
      WriteStatus("VCL", std::string("No daily backup: timerfd_create: ") + std::strerror(errno));
      return;
    }
    loop_.WatchFd(timer_fd_, [this] { OnTimerReadable(); });
  }
  const DateTime now = hooks_.clock ? hooks_.clock() : Now();
  if (BackupDue(now, config_.BackupMinuteOfDay(), last_)) {
    // planned_ stays empty here; the timer fires at once and Check starts the backup through
    // BackupDue alone.
    Arm(now);  // started inside the window: at once
  } else {
    Plan(now);
  }
}

void TDailyBackup::Plan(const DateTime& now) {
  const int minute = config_.BackupMinuteOfDay();
  // Kept so that Check can tell a moment has passed even when the clock leapt beyond the window.
  planned_ = NextBackupDay(now, minute, last_);
  Arm(BackupMoment(*planned_, minute));
}

void TDailyBackup::Arm(const DateTime& moment) {
  if (hooks_.arm) {
    hooks_.arm(moment);
    return;
  }
  if (timer_fd_ == -1) return;
  std::tm tm{};
  tm.tm_year = moment.year - 1900, tm.tm_mon = moment.month - 1, tm.tm_mday = moment.day;
  tm.tm_hour = moment.hour, tm.tm_min = moment.minute, tm.tm_sec = moment.second;
  tm.tm_isdst = -1;  // the moment as the clock on the wall shows it that day
  itimerspec when{};
  std::time_t t = std::mktime(&tm);
  // A moment the clock skips (the hour lost to daylight saving) may be read as the hour before;
  // the backup then starts once the clock has passed it, not an hour early.
  std::tm back{};
  if (t != -1 && ::localtime_r(&t, &back) != nullptr && back.tm_mday == moment.day) {
    const long wanted = (moment.hour * 60L + moment.minute) * 60 + moment.second;
    const long got = (back.tm_hour * 60L + back.tm_min) * 60 + back.tm_sec;
    // If the clock skips from 02:00 to 03:00 and 02:30:01 was read as 01:30:01, this adds 9001 -
    // 5401 = 3600 seconds, and the timer fires when the clock shows 03:30:01.
    if (got < wanted) t += wanted - got;
  }
  when.it_value.tv_sec = t;
  // A zero time would disarm the timer instead of firing it.
  if (when.it_value.tv_sec <= 0) when.it_value.tv_sec = 1;  // a moment long past: at once
  // Wakes at the moment, or as soon as anyone sets the clock: the plan is then made again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &when, nullptr) ==
        0) {
      return;
    }
    if (errno != ECANCELED) break;  // a change of the clock not yet seen: arm again
  }
  WriteStatus("VCL", std::string("Daily backup timer: ") + std::strerror(errno));
}

void TDailyBackup::OnTimerReadable() {
  // Reading also clears the timer's readiness; EAGAIN means there was nothing to read, so no plan
  // is touched.
  uint64_t expirations = 0;
  // 8 bytes when the moment came; ECANCELED when the clock was set: both mean look again.
  if (::read(timer_fd_, &expirations, sizeof expirations) == -1 && errno == EAGAIN) return;
  Wake();
}

void TDailyBackup::Wake() {
  // Must come before Plan, which replaces planned_ with a later day and would lose the moment that
  // has just come. Plan also needs the last_ set here.
  Check();
  Plan(hooks_.clock ? hooks_.clock() : Now());
}

bool TDailyBackup::Check() {
  const DateTime now = hooks_.clock ? hooks_.clock() : Now();
  if (running_) return false;
  const int minute = config_.BackupMinuteOfDay();
  // The planned moment has come (also when the clock jumped over it), or the window is open.
  const bool planned_due = planned_ && (!last_ || LaterDay(*planned_, *last_)) &&
                           !Before(now, BackupMoment(*planned_, minute));
  // With a 02:00 backup and a clock set from 01:00 to 05:00, the window is closed but the planned
  // moment has passed, so the backup still starts.
  if (!planned_due && !BackupDue(now, minute, last_)) return false;
  // The current day, not the planned one: days the clock jumped over are not made up for.
  last_ = CalendarDate{now.year, now.month, now.day};
  // Assigning to a thread that is still joinable would end the program. With running_ false its
  // result has been handled, so the wait is short.
  if (thread_.joinable()) thread_.join();  // yesterday's, finished

  BackupRequest request;
  request.data_path = data_path_;
  request.backup_path = config_.BackupFolder(data_path_);
  request.today = now;
  // The callbacks run on the backup thread and use `this`, which holds because the destructor
  // joins that thread.
  request.on_file = [this](const std::string& name) {
    std::lock_guard lock(progress_mu_);
    progress_.status = name;
  };
  request.on_progress = [this](int percent) {
    std::lock_guard lock(progress_mu_);
    progress_.percent = percent;
  };
  request.cancelled = [this] { return cancel_.load(); };
  {
    std::lock_guard lock(progress_mu_);
    // Reset before the thread starts, so that it cannot overwrite the new backup's first progress.
    progress_ = Progress{true, std::string(backup::kSplashTitle), "", 0};
  }
  running_ = true;
  auto run = hooks_.run ? hooks_.run : RunBackup;
  thread_ = std::thread([this, request = std::move(request), run = std::move(run),
                         self = std::weak_ptr<TDailyBackup*>(self_)] {
    SetCurrentThreadName("Backup");
    BackupResult result = run(request);
    // The weak pointer is locked on the loop thread, where the destructor also runs, so the object
    // cannot vanish between the test and the call.
    loop_.Post([self, result = std::move(result)] {
      if (auto backup = self.lock()) (**backup).Finished(result);
    });
  });
  return true;
}

void TDailyBackup::Finished(const BackupResult& result) {
  {
    std::lock_guard lock(progress_mu_);
    progress_.visible = false;  // the splash this backup showed closes
  }
  if (result.ok) {
    WriteStatus("VCL", "Backup written: " + result.archive);
  } else {
    // The failure is in the status log already (RunBackup); the operator sees it too.
    const OperatorMessage& box = hooks_.message_box ? hooks_.message_box : LogOperatorMessage;
    box(result.error, std::string(maintenance::kBackupErrorTitle));
  }
  if (hooks_.after_backup) hooks_.after_backup();
  // Cleared last: while after_backup runs, Running() is still true and Check starts nothing.
  running_ = false;
}

TDailyBackup::Progress TDailyBackup::CurrentProgress() const {
  // The copy is made under the lock because the backup thread may be writing the status string.
  std::lock_guard lock(progress_mu_);
  return progress_;
}

std::string MenuReindex(TfSrvMain& window, TSrvDM& dm, const OperatorMessage& message_box,
                        TDStore* stores, TDStock* stock) {
  // Emptied first, so that the log afterwards holds nothing from before this reindex.
  // `message_box` is called without a test and must not be empty.
  window.ClearActivity();
  std::string error;
  error = ReindexAll(window, dm, stores, nullptr, stock);
  if (error.empty()) {
    message_box(std::string(maintenance::kReindexDone), std::string(maintenance::kReindexTitle));
  } else {
    message_box(error, std::string(maintenance::kReindexFailedTitle));
  }
  return error;
}

std::optional<int> IndustrySuspendId(int64_t code) {
  switch (code) {
    case 0:
      return 9998;
    case 1:
      return 0;
    case 2:
      return 9999;
    case 3:
      return 0;
    default:
      // Nothing, rather than 0, because 0 is the valid ID for codes 1 and 3.
      return std::nullopt;
  }
}

bool ResetSuspendedSales(const std::string& data_path, const OperatorMessage& message_box) {
  using namespace maintenance;
  try {
    int64_t code = 0;
    bool found = false;
    {
      TableDataSet settings;
      settings.SetDatabaseName(data_path);
      settings.SetTableName(kSettingsTable);
      settings.SetLockProtocol(LockProtocol::Default);
      settings.SetReadOnly(true);
      settings.Open();
      TRxTx::SendProgress(nullptr, kLoadingIndustry);
      for (settings.First(); !settings.Eof(); settings.Next()) {
        if (settings.FieldByName("SECTION").AsString() == kIndustrySection) {
          code = settings.FieldByName("VALUE").AsInteger();
          // Tells a missing record from a VALUE of 0, which is a valid code.
          found = true;
          break;
        }
      }
    }
    if (!found) {
      message_box(std::string(kNoIndustry), std::string(kSorryTitle));
      return false;
    }
    // Settled before the suspend table is opened, so an unknown code changes no record.
    std::optional<int> id = IndustrySuspendId(code);
    if (!id) {
      message_box(std::string(kUnknownIndustry) + std::to_string(code), std::string(kSorryTitle));
      return false;
    }
    TRxTx::SendProgress(nullptr, std::to_string(code) + " - " + std::to_string(*id));

    TableDataSet suspend;
    suspend.SetDatabaseName(data_path);
    suspend.SetTableName(kSuspendTable);
    suspend.SetLockProtocol(LockProtocol::Default);
    suspend.Open();
    for (suspend.First(); !suspend.Eof(); suspend.Next()) {
      TRxTx::SendProgress(nullptr,
                          std::string(kUpdatingSale) + suspend.FieldByName("NAME").AsString());
      // Locked before Edit and released after Post, one record at a time, so the table is not held
      // for the whole run.
      ServerLock(suspend);
      suspend.Edit();
      suspend.FieldByName("ID").SetAsInteger(*id);
      suspend.Post();
      suspend.UnlockTable();
    }
    suspend.Close();
    TRxTx::SendProgress(nullptr, kDone);
    return true;
  } catch (const std::exception& e) {
    message_box(e.what(), std::string(kErrorTitle));
    return false;
  }
}

}  // namespace kelvane
