#include "store/tdstore.h"

#include <cstdio>
#include <shared_mutex>

#include "data/srvdm.h"
#include "platform/errors.h"
#include "platform/file_sync.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"
#include "store/store_names.h"

namespace kelvane {

// --- The use lock
// ---------------------------------------------------------------------------------

void StoreUseLock::lock_shared() {
  std::unique_lock lock(mutex_);
  if (writer_ == std::this_thread::get_id()) {
    ++writer_depth_;
    return;
  }
  cv_.wait(lock, [&] { return writer_ == std::thread::id() && writers_waiting_ == 0; });
  ++readers_;
}

void StoreUseLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (writer_ == std::this_thread::get_id()) {
    --writer_depth_;
    return;
  }
  if (--readers_ == 0) cv_.notify_all();
}

void StoreUseLock::lock() {
  std::unique_lock lock(mutex_);
  if (writer_ == std::this_thread::get_id()) {
    ++writer_depth_;
    return;
  }
  ++writers_waiting_;
  cv_.wait(lock, [&] { return writer_ == std::thread::id() && readers_ == 0; });
  --writers_waiting_;
  writer_ = std::this_thread::get_id();
  writer_depth_ = 1;
}

void StoreUseLock::unlock() {
  std::lock_guard lock(mutex_);
  if (--writer_depth_ > 0) return;
  writer_ = std::thread::id();
  cv_.notify_all();
}

// --- The registry
// ---------------------------------------------------------------------------------

namespace {

void Template(TableDataSet& ds, std::string_view table, bool auto_flush,
              const std::vector<std::string>& index_files = {}, std::string_view index = {}) {
  ds.SetDatabaseName("POSPATH");
  ds.SetExclusive(false);
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.SetTranslateASCII(true);
  ds.SetUseDeleted(false);
  ds.SetUserID(0);
  ds.SetAutoFlush(auto_flush);
  ds.SetTableName(table);
  if (!index_files.empty()) ds.SetIndexFiles(index_files);
  if (!index.empty()) ds.SetIndexName(index);
}

}  // namespace

TDStore::TDStore(TSrvDM& dm, Hooks hooks)
    : dm_(dm), hooks_(std::move(hooks)), main_thread_(std::this_thread::get_id()) {
  checker_.hooks() = dm_.Checker().hooks();
  // Both indexes the terminals keep for the summary: every write updates the name index too
  // (terminals search sections by name).
  Template(tTrSum, "Trsum100.dbf", true, {"TRNUM100.NTX", "TRNAM100.NTX"}, "TRNUM100");
  Template(tTable, "TABLE100.DBF", true);
  Template(tSuspend, "SUSP_100.DBF", true);
  Template(tClerk, "CLERK100.DBF", true);
  Template(tPLU__, "PLU__100.DBF", false,
           {"CAPTN100.NTX", "PSTCD100.NTX", "UPDFL100.NTX", "PLNUM100.NTX", "PLNML100.NTX",
            "PLNUL100.NTX", "RNDID100.NTX", "PLCHG100.NTX"},
           "PLNML100");
  Template(tHappyHour, "HAP_HOUR.DBF", true);
  Template(tPLUSA, "PLUSA100.DBF", false);
  Template(tPluSub, "PluSub100.DBF", false);
}

TDStore::~TDStore() { FreeStores(); }

void TDStore::Message(const std::string& text, const std::string& caption) {
  if (std::this_thread::get_id() != main_thread_) {
    WriteStatus("???", caption + ": " + text);
    return;
  }
  if (hooks_.message_box) {
    hooks_.message_box(text, caption);
    return;
  }
  // No operator console yet: the operator reads the status log, or the terminal the server runs
  // in.
  WriteStatus("VCL", caption + ": " + text);
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

void TDStore::MessageList(const std::string& text) {
  if (hooks_.message_list) {
    hooks_.message_list(text);
    return;
  }
  WriteStatus("???", text);
}

void TDStore::ReportLoadFailure(const std::string& message) {
  Message(std::string(tdstore::kLoadFailedHead) + "\r\n" + message + "\r\n" +
              std::string(tdstore::kLoadFailedTail),
          std::string(tdstore::kLoadFailedTitle));
}

TAStore* TDStore::FindStore(std::string_view store, TRxTx* rx) {
  std::lock_guard lock(registry_lock_);
  for (TAStore* s = first_; s != nullptr; s = s->next) {
    if (s->StoreNumber() == store) return s;
  }
  std::unique_ptr<TAStore> loaded;
  try {
    // A terminal makes a new store only where the operator allows it: each costs a whole set of
    // tables on the disk.
    if (rx != nullptr && hooks_.create_on_request && !hooks_.create_on_request()) {
      std::string table = StoreFileName(tTable.TableName(), store);
      if (!FileExistsCi(JoinPath(data_path_, table))) {
        throw EKVSServer("File " + table + " does not exist for store " + std::string(store));
      }
    }
    loaded = LoadStore(std::string(store));
  } catch (const std::exception& e) {
    if (rx != nullptr) {
      rx->AddReply(std::string("STAT\xA6") + e.what());
    } else {
      ReportLoadFailure(e.what());
    }
    return nullptr;
  }
  TAStore* s = loaded.release();
  s->next = first_;
  if (first_ != nullptr) first_->prev = s;
  first_ = s;
  return s;
}

TAStore* TDStore::StoreFromRequest(TRxTx& rx) {
  std::string line = rx.CurrentLine();
  std::string rest = line;
  NextTokenUpper(rest);  // the service
  std::string store = NextTokenUpper(rest);
  if (!IsStoreNumber(store)) {
    rx.AddReply("STAT\xA6" + std::string(tdstore::kStoreNumberNeeded) + line);
    return nullptr;
  }
  return FindStore(store, &rx);
}

void TDStore::Serve(TRxTx& rx, const std::function<void(TAStore&, TRxTx&)>& handler) {
  // The store tables flush their writes to the disk (AutoFlush) once per request: after the
  // handler has let go of its locks, so the flushes of terminals working at the same time are
  // shared instead of queueing behind the store lock, and before the terminal hears the outcome.
  DeferredSync sync;
  {
    std::shared_lock use(use_lock_);
    if (TAStore* store = StoreFromRequest(rx)) handler(*store, rx);
  }
  std::string failed;
  if (!sync.Commit(&failed)) {
    rx.ClearReplies();
    rx.AddReply(
        "STAT\xA6"
        "Error on Flush for file " +
        failed);
  }
}

void TDStore::Net_Trsum(TRxTx& rx) {
  Serve(rx, [](TAStore& s, TRxTx& r) { s.Net_Trsum(r); });
}

void TDStore::Net_Table(TRxTx& rx) {
  Serve(rx, [](TAStore& s, TRxTx& r) { s.Net_Table(r); });
}

void TDStore::Net_Clerk(TRxTx& rx) {
  Serve(rx, [](TAStore& s, TRxTx& r) { s.Net_Clerk(r); });
}

void TDStore::Net_Store(TRxTx& rx) {
  Serve(rx, [](TAStore& s, TRxTx& r) { s.Net_Store(r); });
}

void TDStore::PreloadStore(std::string_view text) {
  std::string store(text.substr(0, kStoreNumberLength));
  if (!IsStoreNumber(store)) {
    // Store files named from another number would be another store's, or nobody's.
    WriteStatus("???", "Pre-load: " + LogExcerpt(store) +
                           " is not a store number of three characters (0-9, A-Z)");
    return;
  }
  std::shared_lock use(use_lock_);
  FindStore(store, nullptr);
}

void TDStore::ListStores(std::vector<std::string>& list) {
  list.clear();
  std::lock_guard lock(registry_lock_);
  for (TAStore* s = first_; s != nullptr; s = s->next) list.push_back(s->StoreNumber());
}

std::string TDStore::ReindexStores(TRxTx* requester) {
  // Stores are freed only under the use lock held exclusively, so the listed ones stay while it
  // is held shared. A store loaded meanwhile is left out, as if it had been loaded after.
  std::shared_lock use(use_lock_);
  std::vector<TAStore*> stores;
  {
    std::lock_guard lock(registry_lock_);
    for (TAStore* s = first_; s != nullptr; s = s->next) stores.push_back(s);
  }
  for (TAStore* s : stores) {
    std::string error = s->ReindexStore(requester);
    if (!error.empty()) return error;
  }
  return std::string();
}

void TDStore::SetDataPath(const std::string& data_path) {
  std::unique_lock use(use_lock_);
  std::lock_guard lock(registry_lock_);
  auto check = [&](TableDataSet& ds) {
    if (ds.Active()) {
      Message(std::string(tdstore::kFoundOpenText) + ds.TableName(),
              std::string(tdstore::kSetDataPathTitle));
      ds.Close();
    }
  };
  for (TableDataSet* ds :
       {&tTrSum, &tTable, &tSuspend, &tClerk, &tPLU__, &tHappyHour, &tPLUSA, &tPluSub}) {
    check(*ds);
    ds->SetDatabaseName(data_path);
  }
  for (TAStore* s = first_; s != nullptr; s = s->next) {
    for (TableDataSet* ds : {&s->tTable, &s->tSuspend, &s->tClerk, &s->tPluSub, &s->tPLUSA,
                             &s->tPluUpdate, &s->tTrSum, &s->tPLU}) {
      check(*ds);
    }
  }
  data_path_ = data_path;
  FreeStoresLocked();
}

void TDStore::FreeStores() {
  std::unique_lock use(use_lock_);
  std::lock_guard lock(registry_lock_);
  FreeStoresLocked();
}

void TDStore::FreeStoresLocked() {
  while (first_ != nullptr) {
    TAStore* s = first_;
    first_ = s->next;
    if (first_ != nullptr) first_->prev = nullptr;
    delete s;
  }
}

}  // namespace kelvane
