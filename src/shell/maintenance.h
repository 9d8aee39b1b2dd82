#pragma once
// The maintenance actions of the server machine: the daily backup of the data folder, the
// reindex of every table from the menu, and the reset of the ID of every suspended sale to the
// value of the shop's industry. The operator console starts the last two and shows the backup's
// progress; messages for the operator go through an OperatorMessage.
//
// Daily backup: Backup/Time and Backup/Path of ServerConfig.ini. Once a day, at the first second
// after Backup/Time (local time), whatever the clock did meanwhile: the timer is a wall-clock
// timer (a CLOCK_REALTIME timerfd armed for that moment with TFD_TIMER_CANCEL_ON_SET), which
// wakes both at the moment and whenever the clock is set (a time service's step, a daylight-saving
// change, the operator), and the plan is then made again. A moment that passed while the clock
// jumped over it starts the backup at once; a clock set back after the day's backup does not make
// a second one. A server started in the hour after Backup/Time (the window) backs up at once; one
// started later makes none that day. The backup's day is noted when it starts, so a failed
// backup is tried again the next day. After the backup the daily clean-up runs (the hook).
//
// The archive is written on a thread of its own: the main thread goes on serving the journals and
// the terminals' synchronous calls while a large data folder is zipped. Its progress (file,
// percent) is there for the console as the splash window "Backup POS Data" would show it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "data/backup.h"
#include "platform/dbfdate.h"
#include "platform/event_loop.h"
#include "platform/textfmt.h"

namespace kelvane {

class TfSrvMain;
class TDStock;
class TDStore;
class TSrvDM;
class tConfig;

// A message box for the operator: (message, title). Until the console shows them, they go to
// the status log and standard error (LogOperatorMessage).
using OperatorMessage = std::function<void(const std::string& message, const std::string& title)>;
void LogOperatorMessage(const std::string& message, const std::string& title);

namespace maintenance {
inline constexpr std::string_view kBackupErrorTitle = "Sorry!";
inline constexpr std::string_view kReindexFailedTitle = "Reindex Failed";
inline constexpr std::string_view kReindexDone = "Reindex successful!";
inline constexpr std::string_view kReindexTitle = "Reindex";
inline constexpr std::string_view kSettingsTable = "vendex.dbf";
inline constexpr std::string_view kIndustrySection = "Reg:Industry";
inline constexpr std::string_view kSuspendTable = "susp_100.dbf";
inline constexpr std::string_view kLoadingIndustry = "Loading industry...";
inline constexpr std::string_view kNoIndustry = "Could not load store industry code";
inline constexpr std::string_view kUnknownIndustry = "Unknown industry code ";
inline constexpr std::string_view kSorryTitle = "Sorry";
inline constexpr std::string_view kErrorTitle = "Error";
inline constexpr std::string_view kUpdatingSale = "Updating sale ";
inline constexpr std::string_view kDone = "Done.";
}  // namespace maintenance

// Whether the daily backup is due at `now` (see the header comment); `backup_minute`: Backup/Time
// in minutes after midnight; `last`: the day of the last daily backup.
bool BackupDue(const DateTime& now, int backup_minute, const std::optional<CalendarDate>& last);
// The moment the backup of `day` starts: its Backup/Time plus one second.
DateTime BackupMoment(const CalendarDate& day, int backup_minute);
// The day whose backup the timer waits for at `now`: the first day after `last` (today or later)
// whose backup moment lies after `now`.
CalendarDate NextBackupDay(const DateTime& now, int backup_minute,
                           const std::optional<CalendarDate>& last);

class TDailyBackup {
 public:
  struct Hooks {
    std::function<DateTime()> clock;                        // empty: Now()
    std::function<BackupResult(const BackupRequest&)> run;  // empty: RunBackup
    OperatorMessage message_box;                            // empty: LogOperatorMessage
    // Sets the wake-up for a moment of the clock above (tests, with a clock of their own, call
    // Wake themselves). Empty: the wall-clock timer.
    std::function<void(const DateTime& moment)> arm;
    // Runs on the loop thread after each daily backup has ended (the daily clean-up). Empty:
    // nothing.
    std::function<void()> after_backup;
  };
  // What the splash window shows while a backup runs.
  struct Progress {
    bool visible = false;
    std::string title;   // "Backup POS Data"
    std::string status;  // the file being added
    int percent = 0;
  };

  TDailyBackup(EventLoop& loop, tConfig& config, std::string data_path, Hooks hooks = {});
  // Stops the timer; a running backup is cancelled and waited for.
  // REQUIRES: on the loop thread, or after the loop has stopped.
  ~TDailyBackup();
  TDailyBackup(const TDailyBackup&) = delete;
  TDailyBackup& operator=(const TDailyBackup&) = delete;

  // Plans the first backup and arms the timer (at once when the server starts inside the
  // window). REQUIRES: on the loop thread or before the loop runs.
  void Start();
  // The timer went off, or the clock was set (loop thread): starts the backup when its moment
  // has come, then plans the next one.
  void Wake();
  // Starts the backup when it is due (loop thread): its planned moment has come, or the server
  // runs inside the window with no backup made today. True when started.
  bool Check();
  // The day whose backup the timer waits for.
  std::optional<CalendarDate> Planned() const { return planned_; }

  Progress CurrentProgress() const;  // any thread
  // From the start of a backup until its result has been handled on the loop thread.
  bool Running() const { return running_.load(); }
  std::optional<CalendarDate> LastBackup() const { return last_; }

 private:
  void Plan(const DateTime& now);
  void Arm(const DateTime& moment);
  void OnTimerReadable();
  void Finished(const BackupResult& result);  // loop thread

  EventLoop& loop_;
  tConfig& config_;
  const std::string data_path_;
  Hooks hooks_;
  std::optional<CalendarDate> last_;     // loop thread
  std::optional<CalendarDate> planned_;  // loop thread
  int timer_fd_ = -1;                    // the wall-clock timer (none with the arm hook)
  std::atomic<bool> running_{false};
  std::atomic<bool> cancel_{false};
  std::thread thread_;
  std::shared_ptr<TDailyBackup*> self_;  // reset at destruction: posted results see it gone
  mutable std::mutex progress_mu_;
  Progress progress_;
};

// Data > "&Reindex": empties the activity log, reindexes everything (ReindexAll) on the calling
// (main) thread, then the message "Reindex successful!" (title "Reindex") or the
// error (title "Reindex Failed"). Returns the error text, empty on success.
// `stores`, `stock`: the store registry and the stock module whose loaded stores and groups are
// reindexed too (null: none).
std::string MenuReindex(TfSrvMain& window, TSrvDM& dm, const OperatorMessage& message_box,
                        TDStore* stores = nullptr, TDStock* stock = nullptr);

// The ID a suspended sale gets for an industry code: 0 -> 9998, 1 -> 0, 2 -> 9999, 3 -> 0;
// nothing for other codes.
std::optional<int> IndustrySuspendId(int64_t code);

// Data > "Reset suspended sales": the industry code is the VALUE of the first record of
// vendex.dbf whose SECTION is "Reg:Industry"; every record of susp_100.dbf gets that industry's
// ID, under its record lock. Progress lines through SendProgress without a connection. Without
// the record, or with a code outside 0 to 3, a message says so and nothing changes. An error
// while opening or updating ends the action with its message; records already updated stay so.
// Returns true when every record was updated.
bool ResetSuspendedSales(const std::string& data_path, const OperatorMessage& message_box);

}  // namespace kelvane
