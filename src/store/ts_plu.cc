#include "store/ts_plu.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include "data/incoming.h"
#include "dbf/serverlock.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "server/metrics.h"
#include "server/status_log.h"
#include "store/dataset_closer.h"
#include "store/tdstore.h"

namespace kelvane {

namespace {

const std::string kS = "\xA6";  // "¦"
constexpr const char* kLogSource = "VCL";
constexpr size_t kPluKeyWidth = 16;
// A folder time this close to the turn's start may still be shared by a change made right
// after the look: such a turn is not taken as proof that the folder is quiet.
constexpr int64_t kRacyStampNs = 100'000'000;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

int64_t Nanoseconds(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// The names of the files a turn consumes: PLU and stock update tables with their memo files,
// and the head-office import files.
bool IsUpdateFileName(std::string_view name) {
  std::string upper = UpperCase(name);
  auto ends = [&](std::string_view tail) {
    return upper.size() >= tail.size() &&
           upper.compare(upper.size() - tail.size(), tail.size(), std::string(tail)) == 0;
  };
  if (ends(".POS")) return true;
  bool table = ends(".DBF") || ends(".DBT");
  return table && (upper.rfind("PLUPD", 0) == 0 || upper.rfind("STUPD", 0) == 0);
}

// The change stamp: yyyymmdd x 100000 + seconds since midnight, as decimal text.
std::string ChangeStamp(const DateTime& t) {
  int64_t seconds = t.hour * 3600 + t.minute * 60 + t.second + (t.millisecond >= 500 ? 1 : 0);
  int64_t day = int64_t{t.year} * 10000 + t.month * 100 + t.day;
  return std::to_string(day * 100000 + seconds);
}

std::string MemoFileOf(const std::string& table_path) {
  size_t dot = table_path.rfind('.');
  size_t slash = table_path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return table_path + ".DBT";
  }
  return table_path.substr(0, dot) + ".DBT";
}

// Closes the datasets on every way out; a record half-edited by a failure is not written.

}  // namespace

// --- Status model --------------------------------------------------------------------------------

void TPluStatus::Set(std::string Texts::*field, std::string text) {
  std::function<void()> on_change;
  {
    std::lock_guard lock(mutex_);
    if (texts_.*field == text) return;
    texts_.*field = std::move(text);
    on_change = on_change_;
  }
  if (on_change) on_change();
}

// --- Turns ---------------------------------------------------------------------------------------

TS_PLU::TS_PLU(EventLoop& loop, TDStore& store, Hooks hooks)
    : loop_(loop), store_(store), hooks_(std::move(hooks)) {}

TS_PLU::~TS_PLU() {
  auto stop = [this] {
    if (timer_ != 0) loop_.CancelTimer(timer_);
    timer_ = 0;
    StopWatching();
  };
  try {
    loop_.Call(stop);
  } catch (const EEventLoopStopped&) {
    stop();  // the loop runs no more tasks
  }
}

void TS_PLU::Start() {
  started_ = true;
  WatchFolder();
  if (!paused_) Arm();
}

void TS_PLU::Pause(bool pause) {
  paused_ = pause;
  if (!started_) return;
  if (pause) {
    if (timer_ != 0) loop_.CancelTimer(timer_);
    timer_ = 0;
  } else {
    Arm();
  }
}

void TS_PLU::Arm() {
  if (timer_ != 0) loop_.CancelTimer(timer_);
  timer_ = loop_.AddTimer(
      std::chrono::milliseconds(interval_ms_),
      [this] {
        timer_ = 0;
        Timer1Timer();
      },
      false);
}

std::chrono::steady_clock::time_point TS_PLU::Tick() const {
  return tick_clock_ ? tick_clock_() : std::chrono::steady_clock::now();
}

void TS_PLU::MarkPluChange(std::string_view store) { store_.PluMarks().Mark(store); }

void TS_PLU::Timer1Timer() {
  if (timer_ != 0) loop_.CancelTimer(timer_);
  timer_ = 0;
  try {
    CheckUpdates();
  } catch (const std::exception& e) {
    WriteStatus(kLogSource, std::string("PLU update turn: ") + e.what());
  }
  if (started_ && !paused_) Arm();
}

void TS_PLU::WatchFolder() {
  StopWatching();
  watched_folder_ = store_.DataPath();
  if (watched_folder_.empty()) return;
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0 ||
      ::inotify_add_watch(inotify_fd_, watched_folder_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    WriteStatus(kLogSource, "PLU updates: no change notices for " + watched_folder_ + " (" +
                                std::strerror(errno) + "); looking at the folder's time only");
    StopWatching();
    return;
  }
  loop_.WatchFd(inotify_fd_, [this] { OnFolderEvents(); });
}

void TS_PLU::StopWatching() {
  if (inotify_fd_ < 0) return;
  loop_.UnwatchFd(inotify_fd_);
  ::close(inotify_fd_);
  inotify_fd_ = -1;
}

void TS_PLU::OnFolderEvents() {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) force_scan_ = true;
      if (ev->len > 0 && IsUpdateFileName(ev->name)) force_scan_ = true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

void TS_PLU::Panel(std::string text) {
  if (!quiet_) status_.SetPanel(std::move(text));
}

void TS_PLU::ReportFailure(const std::string& store, const std::string& message) {
  Failure& f = failing_[store];
  // Longer each time: one interval, two, four... up to a minute.
  const auto delay = std::min<std::chrono::milliseconds>(
      std::chrono::milliseconds(interval_ms_) * (int64_t{1} << std::min(f.tries, 16)),
      ts_plu::kLongestBackOff);
  ++f.tries;
  f.next_try = Tick() + delay;
  if (f.message == message) return;  // retried quietly
  f.message = message;
  std::string text = std::string(ts_plu::kErrorUpdating) + store + " - " + message;
  WriteStatus(kLogSource, text);
  status_.SetPanel(text);
  status_.SetUpdateLabel(text);
}

void TS_PLU::BroadcastMarks() {
  std::vector<std::string> marked = store_.PluMarks().Take();
  if (marked.empty()) return;
  bool sent = false;
  for (const std::string& number : marked) {
    // At most one line per store in a turn; a store marked again after its line went out waits
    // for the next turn.
    if (!sent_this_turn_.insert(number).second) {
      store_.PluMarks().Mark(number);
      continue;
    }
    if (hooks_.broadcast) hooks_.broadcast("STORE" + kS + number + kS + "PLU_MANY");
    sent = true;
  }
  if (!sent) return;
  status_.SetLastUpdate(std::string(ts_plu::kLastUpdate) + FormatTime(store_.Clock()));
  status_.SetPanel(std::string(ts_plu::kPluChanged));
}

void TS_PLU::CheckUpdates() {
  sent_this_turn_.clear();
  // The idle check: a folder whose entries did not change since a turn that found nothing holds
  // no new update or import file.
  struct stat st;
  const std::string folder = store_.DataPath();
  bool have_stamp = !folder.empty() && ::stat(folder.c_str(), &st) == 0;
  bool changed = !have_stamp || !have_quiet_stamp_ || !SameTime(st.st_mtim, quiet_stamp_);
  if (!changed && !force_scan_ && failing_.empty()) {
    BroadcastMarks();
    return;
  }
  force_scan_ = false;
  ++scans_;
  timespec turn_start;
  ::clock_gettime(CLOCK_REALTIME, &turn_start);

  bool busy = false;  // something was found that a later turn must look at again
  std::shared_lock use(store_.UseLock());
  std::vector<std::string> numbers;
  store_.ListStores(numbers);
  for (const std::string& number : numbers) {
    auto failing = failing_.find(number);
    if (failing != failing_.end() && Tick() < failing->second.next_try) {
      busy = true;  // backing off: tried again once its time has come
      BroadcastMarks();
      continue;
    }
    quiet_ = failing != failing_.end();
    try {
      Panel(std::string(ts_plu::kLoadingUpdates));
      TAStore* s = store_.FindStore(number, nullptr);
      if (s == nullptr) continue;
      SyncPluUpdates(*s);
      if (hooks_.stock_update) hooks_.stock_update(number);
      if (store_.PluMarks().Empty()) Panel("");
      failing_.erase(number);
    } catch (const std::exception& e) {
      ReportFailure(number, e.what());
      busy = true;
    }
    quiet_ = false;
    BroadcastMarks();
  }
  BroadcastMarks();
  busy = busy || Incoming().Pending();
  if (!busy && have_stamp && Nanoseconds(turn_start) - Nanoseconds(st.st_mtim) > kRacyStampNs) {
    have_quiet_stamp_ = true;
    quiet_stamp_ = st.st_mtim;
  } else {
    have_quiet_stamp_ = false;
  }
}

bool TS_PLU::SyncPluUpdates(TAStore& s) {
  const std::string& number = s.StoreNumber();
  if (import_step_) {
    auto hold = s.Lock(StoreLockKind::kStore);
    std::string failure;
    if (!import_step_(s, &failure)) throw EKVSServer(failure);
  }

  TableDataSet& update = s.tPluUpdate;
  const std::string table_name = update.TableName();
  // Taken only when whole and nobody writes it, and claimed (renamed to a work name) first: a
  // new table arriving under the same name during the merge waits for the next turn.
  TIncomingFiles::Claim claim =
      Incoming().Take(store_.DataPath(), {table_name, MemoFileOf(table_name)});
  if (claim.verdict != TIncomingFiles::Verdict::kClaimed) return false;
  const std::string& file = claim.names.front();
  const bool local = store_.DbSetting("LocalUpdates");

  const std::string prefix = "PLU Update for store " + number + ". ";
  Panel(prefix + std::string(ts_plu::kSynchronizing));
  TableDataSet& plu = s.tPLU;
  struct RestoreName {  // the dataset reads the claimed table for this merge only
    TableDataSet& ds;
    std::string name;
    ~RestoreName() { ds.SetTableName(name); }
  } restore{update, table_name};
  update.SetTableName(BaseName(claim.paths.front()));
  CloseOnExit close_update(update);
  uint64_t count = 1;
  int64_t merged = 0;
  try {
    update.Open();  // exclusively
    MergeUpdateTable(s, file, local, prefix, count, merged);
  } catch (const std::exception& e) {
    // Whatever was written reaches the terminals.
    if (merged > 0) store_.PluMarks().Mark(number);
    CountPluUpdatesMerged(merged);
    const std::string where = file + " record " + std::to_string(count) + ": " + e.what();
    const bool bad_content = dynamic_cast<const EConvertError*>(&e) != nullptr ||
                             dynamic_cast<const EBadIncomingFile*>(&e) != nullptr;
    if (!bad_content) throw EKVSServer(where);  // the claimed table waits for the next try
    update.Close();
    Incoming().SetAside(claim, "record " + std::to_string(count) + ": " + e.what() + "; " +
                                   std::to_string(merged) + " records merged before it");
    Panel(prefix);
    return true;
  }
  store_.PluMarks().Mark(number);
  CountPluUpdatesMerged(merged);
  update.Close();
  Incoming().Finish(claim,
                    local ? std::string("consumed unmerged (LocalUpdates)")
                          : std::to_string(merged) + " records merged into " + plu.TableName());
  Panel(prefix);
  return true;
}

void TS_PLU::MergeUpdateTable(TAStore& s, const std::string& file, bool local,
                              const std::string& prefix, uint64_t& count, int64_t& merged) {
  TableDataSet& update = s.tPluUpdate;
  TableDataSet& plu = s.tPLU;
  const uint64_t total = update.RecordCount();
  TableField& caption = update.FieldByName("CAPTION");
  TableField& plu_num = update.FieldByName("PLU_NUM");
  std::vector<std::string> memos, numbers, others;
  bool fields_sorted = false;
  update.First();
  // The merge goes in steps of a few items, each under the store lock with the PLU table opened
  // for it, so the store's requests are served between steps. Each item is posted whole under
  // the record and index locks, so a cut between (or inside) steps leaves the table whole; the
  // update table is deleted only after the last step, and merging it again gives the same items.
  while (!update.Eof()) {
    if (count > 1) store_.BetweenSteps(s, "merge");
    auto hold = s.Lock(StoreLockKind::kStore);
    CloseOnExit close_plu(plu);  // closed before the store lock goes, on every way out
    if (!local) plu.Open();      // in the order PLNML<n>
    if (!fields_sorted) {
      for (const DbfField& f : update.Table().Fields()) {
        if (!local && plu.FindField(f.name) == nullptr) continue;
        if (f.type == 'M') {
          memos.push_back(f.name);
        } else if (f.type == 'N') {
          numbers.push_back(f.name);
        } else {
          others.push_back(f.name);
        }
      }
      fields_sorted = true;
    }
    const auto step_start = std::chrono::steady_clock::now();
    for (int in_step = 0; !update.Eof() && in_step < ts_plu::kMergeStepItems;
         update.Next(), ++count, ++in_step) {
      if (in_step > 0 && std::chrono::steady_clock::now() - step_start >
                             std::chrono::milliseconds(ts_plu::kMergeStepMs)) {
        break;
      }
      if (count % ts_plu::kStatusEvery == 0 && total > 0) {
        Panel(prefix + std::to_string(count * 100 / total) + "%");
      }
      std::string name = caption.AsString();
      if (name.empty() || local) continue;
      std::string key = PadRight(UpperCase(Trim(plu_num.AsString())), kPluKeyWidth);
      if (name[0] == '!') {
        if (plu.FindKey(key)) {
          ServerLock(plu);
          struct Unlock {
            TableDataSet& ds;
            ~Unlock() {
              try {
                ds.UnlockTable();
              } catch (...) {
              }
            }
          } unlock{plu};
          plu.Delete();
          ++merged;
        }
        continue;
      }
      // Records marked "#" in PSTATUS are left to the terminals: the update goes to the first
      // record of the item after them, or to a new one.
      // A new item is looked for again under the append's locks (AppendHold).
      const auto find = [&] {
        if (!plu.FindKey(key)) return false;
        TableField& pstatus = plu.FieldByName("PSTATUS");
        while (!plu.Eof() && pstatus.AsString() == "#") plu.Next();
        return !plu.Eof() &&
               Trim(plu.FieldByName("PLU_NUM").AsString()) == Trim(plu_num.AsString());
      };
      struct Unlock {
        TableDataSet& ds;
        bool locked = false;
        ~Unlock() {
          try {
            if (ds.State() != DataSetState::kBrowse) ds.Cancel();
            if (locked) ds.UnlockTable();
          } catch (...) {
          }
        }
      } unlock{plu};
      AppendHold append(plu, find);
      if (append.Found()) {
        ServerLock(plu);
        unlock.locked = true;
        plu.Edit();
      } else {
        plu.Append();
      }
      for (const std::string& f : numbers) {
        // A number the update table holds as something else is merged as 0, and said so.
        const std::string raw(Trim(update.Table().GetRaw(*update.Table().FindField(f))));
        if (!raw.empty() && !TryParseFloat(raw)) {
          WriteStatus(kLogSource, file + " record " + std::to_string(count) + ": " + f + " \"" +
                                      raw + "\" is not a number; merged as 0");
        }
        plu.FloatPut(f, update.FloatGet(f));
      }
      for (const std::string& f : others) plu.StringPut(f, update.StringGet(f));
      for (const std::string& f : memos) {
        size_t size = update.MemoSize(f);
        if (size == 0) continue;  // an empty memo leaves the item's memo as it was
        if (memo_buffer_.size() < size) memo_buffer_.resize(size);
        update.MemoLoad(f, memo_buffer_.data(), size);
        plu.MemoSave(f, memo_buffer_.data(), size);
      }
      plu.FieldByName("LASTCHANGE").SetAsString(ChangeStamp(store_.Clock()));
      plu.Post();
      ++merged;
    }
  }
}

}  // namespace kelvane
