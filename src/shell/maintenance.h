#pragma once
// The maintenance actions of the server machine: the daily backup of the data folder, the
// reindex of every table from the menu, and the reset of the ID of every suspended sale to the
// value of the shop's industry. The operator console starts the last two and shows the backup's
// progress; messages for the operator go through an OperatorMessage.
//
// Daily backup: Backup/Time and Backup/Path of ServerConfig.ini, read at each check. The backup
// is due when today is later than the day of the last backup (none at start) and the time of
// day lies strictly between Backup/Time and Backup/Time + 1 hour (the window ends at midnight:
// it does not reach into the next day). So at most one backup a day, in the hour after the
// configured time, and a server started after the window makes none that day. The backup's day
// is noted when it starts, so a failed backup is tried again the next day.
//
// The check runs on the main loop's timer: at the first second after Backup/Time (a second after
// the start, for a server started inside the window), and at least every 15 minutes (a changed
// setting or a moved clock is noticed in that time). The archive is written on a thread of its own:
// the main thread goes on serving the journals and the terminals' synchronous calls while a large
// data folder is zipped. Its progress (file, percent) is there for the console as the splash window
// "Backup POS Data" would show it.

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
inline constexpr std::chrono::minutes kLongestCheckPause{15};
}  // namespace maintenance

// Whether the daily backup is due at `now` (see the header comment); `backup_minute`: Backup/Time
// in minutes after midnight; `last`: the day of the last daily backup.
bool BackupDue(const DateTime& now, int backup_minute, const std::optional<CalendarDate>& last);
// How long the timer waits after `now` before it checks again: one second while a backup is due
// (a server started inside the window backs up at once), else until one second past the next
// Backup/Time, at least one second and at most kLongestCheckPause.
std::chrono::milliseconds UntilBackupCheck(const DateTime& now, int backup_minute,
                                           const std::optional<CalendarDate>& last);

class TDailyBackup {
 public:
  struct Hooks {
    std::function<DateTime()> clock;                        // empty: Now()
    std::function<BackupResult(const BackupRequest&)> run;  // empty: RunBackup
    OperatorMessage message_box;                            // empty: LogOperatorMessage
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

  // Arms the timer. REQUIRES: on the loop thread or before the loop runs.
  void Start();
  // The timer's check (loop thread): starts the backup when it is due; true when started.
  bool Check();

  Progress CurrentProgress() const;  // any thread
  // From the start of a backup until its result has been handled on the loop thread.
  bool Running() const { return running_.load(); }
  std::optional<CalendarDate> LastBackup() const { return last_; }

 private:
  void Arm();
  void Finished(const BackupResult& result);  // loop thread

  EventLoop& loop_;
  tConfig& config_;
  const std::string data_path_;
  Hooks hooks_;
  std::optional<CalendarDate> last_;  // loop thread
  EventLoop::TimerId timer_ = 0;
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
