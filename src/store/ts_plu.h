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
// When turns run. On the main event loop, never two at a time: one second after the previous
// turn ended (the fallback), at once when the data folder's change notices (inotify) name an
// update or import file that was closed after writing or moved in, and soon after a store is
// marked. A turn that finds the data folder unchanged since the last quiet turn (its
// modification time, one stat) and no failure waiting for a retry does nothing but broadcast
// the marks, so an idle server opens no table and lists no folder.
//
// Failures (a table still held open by its writer, a table error, an import file that cannot be
// read) end that store's work for the turn and leave the files in place; the next turn tries
// again. A failure is reported once ("Error updating store <n> - <message>" in the status log
// and the console texts); the same failure coming back turn after turn is retried quietly
// until a run goes through.
//
// Threads: everything runs on the loop thread except MarkPluChange (any thread) and the status
// model's readers.

#include <atomic>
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
  // The store's imports and the merge of its PLU update table. False when there was no update
  // table (or its memo file is missing); raises on a failure, which leaves the table in place.
  bool SyncPluUpdates(TAStore& store);

  // Turns that went past the idle check (tests and the benchmark look at it).
  int ScanCount() const { return scans_; }

 private:
  struct Shared;
  void Arm();
  void RequestTurn();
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
  std::shared_ptr<Shared> shared_;

  bool started_ = false;
  bool paused_ = false;
  EventLoop::TimerId timer_ = 0;
  int inotify_fd_ = -1;
  std::string watched_folder_;

  // The idle check: the folder's modification time at the last turn that found nothing to do.
  bool have_quiet_stamp_ = false;
  timespec quiet_stamp_{};
  bool force_scan_ = false;                     // a change notice named an update or import file
  std::map<std::string, std::string> failing_;  // store -> the failure reported for it
  bool quiet_ = false;                          // this store's failure is being retried quietly
  std::string memo_buffer_;                     // reused, grown for a larger memo only
  int scans_ = 0;
};

}  // namespace kelvane
