#pragma once
// TS_PLU: the PLU update broadcaster. Head office or a back-office machine drops update tables
// into the data folder: "PLUPD<n>.DBF" with its memo file (changed, new and deleted PLU items of
// store <n>), stock update tables "STUPD<g>.DBF", and the head-office import files. A turn
// walks the loaded stores and, for each:
//   - runs the head-office imports (the import step) under the store lock;
//   - merges the PLU update table into "PLU__<n>.DBF" (SyncPluUpdates), in steps of a few items
//     each under the store lock, and deletes it once the merge ran through; a record whose
//     CAPTION begins with "!" deletes the item, an empty CAPTION is passed over, records marked
//     "#" in PSTATUS are left alone;
//   - applies the stock update of the store's group (the stock step);
//   - broadcasts "STORE¦<n>¦PLU_MANY" for every store marked by a merge or a terminal's STORE
//     PLU notice, so the terminals reload their PLU data.
// With the setting LocalUpdates the update table is consumed unmerged (the terminals still
// reload).
//
// When turns run. On the main event loop, never two at a time, one interval (a second) after the
// previous turn ended, and at no other time: a terminal's STORE PLU notice or a merge only marks
// its store, and the next turn broadcasts every store marked since the last one, one line per
// store. A turn that finds the data folder unchanged since the last quiet turn (its modification
// time, one stat), no change notice (inotify) naming an update or import file, no file still
// waiting to be whole and no failure waiting for a retry does nothing but broadcast the marks,
// so an idle server opens no table and lists no folder.
//
// Files from outside are taken only when whole and unwritten, and claimed before they are read
// (data/incoming.h): a file that arrives during a merge waits for the next turn, and the merge
// deletes only the file it read. Every file taken or set aside gets one status-log line.
//
// Failures. A table whose content cannot be merged (a value its field cannot take) is set aside
// as "<name>.bad-<date-time>" with a log line naming the record and the value, and the store's
// work goes on. Other failures (a record or table held by a terminal, a table error) end that
// store's work for the turn and leave the claimed table for the next try; the store then backs
// off, one interval, two, four... up to a minute, so a lasting fault costs a try a minute. A
// failure is reported once ("Error updating store <n> - <message>" in the status log and the
// console texts) until its message changes. Whatever a failing merge wrote is broadcast; a
// merge that ran through marks its store even when it changed nothing (the terminals reload).
//
// Threads: everything runs on the loop thread except MarkPluChange (any thread) and the status
// model's readers.

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/tabledataset.h"
#include "platform/event_loop.h"

namespace kelvane {

class TAStore;
class TDStore;

namespace ts_plu {
inline constexpr std::string_view kLoadingUpdates = "Loading updates...";
inline constexpr std::string_view kSynchronizing = "Synchronizing...";
inline constexpr std::string_view kPluChanged = "PLU have been changed";
inline constexpr std::string_view kLastUpdate = "Last update broadcast ";
inline constexpr std::string_view kErrorUpdating = "Error updating store ";
inline constexpr int kIntervalMs = 1000;
inline constexpr int kStatusEvery = 128;  // records between two progress texts
// A merge step (under the store lock) ends after this many update records or, when it has done
// at least one, once it has taken this long: the store's requests wait for one step at most.
inline constexpr int kMergeStepItems = 64;
inline constexpr int kMergeStepMs = 10;
// The longest wait before a failing store is tried again.
inline constexpr std::chrono::milliseconds kLongestBackOff{60'000};
}  // namespace ts_plu

// The texts the operator console shows for the PLU updates: the third panel of the status bar,
// the update label (lUpdateProgress) and the last-update label (lLastUpdate). Written on the
// loop thread, read from any thread; the change callback runs on the writing thread after a
// text changed.
class TPluStatus {
 public:
  struct Texts {
    std::string panel, update_label, last_update;
    bool operator==(const Texts&) const = default;
  };
  Texts Get() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  void SetOnChange(std::function<void()> on_change) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
  }
  void SetPanel(std::string text) { Set(&Texts::panel, std::move(text)); }
  void SetUpdateLabel(std::string text) { Set(&Texts::update_label, std::move(text)); }
  void SetLastUpdate(std::string text) { Set(&Texts::last_update, std::move(text)); }

 private:
  void Set(std::string Texts::*field, std::string text);

  mutable std::mutex mutex_;
  Texts texts_;
  std::function<void()> on_change_;
};

class TS_PLU {
 public:
  // The head-office imports of one store, run under its store lock: true when they went
  // through (nothing to import included), false with `failure` set otherwise.
  using ImportStep = std::function<bool(TAStore& store, std::string* failure)>;

  struct Hooks {
    // Sends one line to every broadcast terminal (the main window's Broadcast).
    std::function<void(std::string_view line)> broadcast;
    // Applies the stock update of the group of `store` (number); raises on a failure. Empty:
    // no stock updates.
    std::function<void(const std::string& store)> stock_update;
  };

  TS_PLU(EventLoop& loop, TDStore& store, Hooks hooks);
  // Stops the turns; waits for a turn running on the loop to end (unless called on the loop).
  ~TS_PLU();
  TS_PLU(const TS_PLU&) = delete;
  TS_PLU& operator=(const TS_PLU&) = delete;

  // Starts the turns: the fallback timer and the change notices of the store registry's data
  // folder. Loop thread (or before the loop runs).
  void Start();
  // Switches the turns off (true) and on again (false); the start-up pre-load pauses them.
  void Pause(bool pause);

  void SetImportStep(ImportStep step) { import_step_ = std::move(step); }
  TPluStatus& Status() { return status_; }

  // Marks a store for the PLU change broadcast; any thread.
  void MarkPluChange(std::string_view store);

  // One turn: the timer off, CheckUpdates, the timer on again.
  void Timer1Timer();
  void CheckUpdates();
  // The store's imports and the merge of its PLU update table. False when no update table was
  // taken (none, its memo file missing, or not yet whole); raises on a failure, which leaves the
  // claimed table for the next try.
  bool SyncPluUpdates(TAStore& store);

  // Turns that went past the idle check (tests and the benchmark look at it).
  int ScanCount() const { return scans_; }
  // Tests: the interval between turns, and the clock the back-off of a failing store goes by
  // (empty: the steady clock). Before Start.
  void SetInterval(int ms) { interval_ms_ = ms; }
  void SetTickClock(std::function<std::chrono::steady_clock::time_point()> clock) {
    tick_clock_ = std::move(clock);
  }

 private:
  struct Failure {
    std::string message;  // as reported
    int tries = 0;        // failed tries in a row
    std::chrono::steady_clock::time_point next_try;
  };
  void Arm();
  std::chrono::steady_clock::time_point Tick() const;
  void MergeUpdateTable(TAStore& s, const std::string& file, bool local, const std::string& prefix,
                        uint64_t& count, int64_t& merged);
  void OnFolderEvents();
  void WatchFolder();
  void StopWatching();
  void ReportFailure(const std::string& store, const std::string& message);
  void BroadcastMarks();
  void Panel(std::string text);

  EventLoop& loop_;
  TDStore& store_;
  Hooks hooks_;
  ImportStep import_step_;
  TPluStatus status_;
  int interval_ms_ = ts_plu::kIntervalMs;
  std::function<std::chrono::steady_clock::time_point()> tick_clock_;

  bool started_ = false;
  bool paused_ = false;
  EventLoop::TimerId timer_ = 0;
  int inotify_fd_ = -1;
  std::string watched_folder_;

  // The idle check: the folder's modification time at the last turn that found nothing to do.
  bool have_quiet_stamp_ = false;
  timespec quiet_stamp_{};
  bool force_scan_ = false;                 // a change notice named an update or import file
  std::map<std::string, Failure> failing_;  // stores whose last try failed
  std::set<std::string> sent_this_turn_;    // stores broadcast in this turn
  bool quiet_ = false;                      // this store's failure is being retried quietly
  std::string memo_buffer_;                 // reused, grown for a larger memo only
  int scans_ = 0;
};

}  // namespace kelvane
