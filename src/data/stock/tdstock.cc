/*
 * Keeps the loaded stock groups in a list sorted by group id and loads a group at its first use. A
 * STOCK request or a pre-load turns a store number into a group id and goes through FindStock,
 * which searches, loads and inserts under the re-entrant list lock. New groups take their file
 * names from the two template datasets filled in by the constructor. SetDataPath supplies the
 * directory for loading and empties the list, so group pointers obtained before it are dead
 * afterwards.
 */
#include "data/stock/tdstock.h"

#include <algorithm>
#include <cstdio>

#include "data/srvdm.h"
#include "data/stock/stock_names.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "server/help_texts.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

void Template(TableDataSet& ds, std::string_view table, const std::vector<std::string>& index_files,
              std::string_view index) {
  // Stands in until SetDataPath puts the real directory here; a group's datasets take theirs from
  // data_path_, not from the template.
  ds.SetDatabaseName("POSPATH");
  ds.SetExclusive(false);
  ds.SetLockProtocol(LockProtocol::ClipLock);
  // PrepareTable copies this setting to each group's dataset, along with the names formed from the
  // template.
  ds.SetUseDeleted(false);
  ds.SetTableName(table);
  ds.SetIndexFiles(index_files);
  ds.SetIndexName(index);
}

}  // namespace

TDStock::TDStock(TSrvDM& dm, Hooks hooks)
    : dm_(dm), hooks_(std::move(hooks)), main_thread_(std::this_thread::get_id()) {
  // The load has its own checker but reports through the same hooks as the general module's, as
  // they are set at this moment.
  checker_.hooks() = dm_.Checker().hooks();
  Template(tStock, "STOCK10_.DBF",
           {"SDESC10_.NTX", "SGRDE10_.NTX", "SGRUP10_.NTX", "SSCDE10_.NTX", "SSNAM10_.NTX",
            "SSUPC10_.NTX", "STCOD10_.NTX"},
           "STCOD10_");
  Template(tStLog, "STLOG10_.DBF", {"STLOG10_.NTX", "STTRN10_.NTX"}, "STLOG10_");
}

TDStock::~TDStock() {
  std::lock_guard lock(list_lock_);
  FreeGroupsLocked();
}

void TDStock::Message(const std::string& text, const std::string& caption) {
  if (!OnMainThread()) {
    WriteStatus("???", caption + ": " + text);
    return;
  }
  if (hooks_.message_box) {
    hooks_.message_box(text, caption);
    return;
  }
  WriteStatus("VCL", caption + ": " + text);
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

TAStock* TDStock::FindStock(const std::string& group, TRxTx* requester) {
  std::unique_lock lock(list_lock_);
  // The first group not below the wanted id: either the group itself or the place where inserting
  // it keeps the list sorted. With "10_" and "14_" loaded, "12_" lands on "14_" and goes in before
  // it.
  auto at = std::lower_bound(
      groups_.begin(), groups_.end(), group,
      [](const std::unique_ptr<TAStock>& s, const std::string& g) { return s->Group() < g; });
  if (at != groups_.end() && (*at)->Group() == group) return at->get();
  std::unique_ptr<TAStock> loaded;
  try {
    loaded = LoadStock(group);
  } catch (const std::exception& e) {
    std::string text = e.what();
    // Let go before reporting, so a message waiting for the operator does not hold up the list,
    // unless the caller holds the lock as well, as Net_Stock does.
    lock.unlock();
    if (requester != nullptr) requester->AddReply("STAT\xA6" + text);
    if (OnMainThread()) {
      Message(std::string(tdstock::kLoadFailedHead) + "\r\n" + text + "\r\n" +
                  std::string(tdstock::kLoadFailedTail),
              std::string(tdstock::kLoadFailedTitle));
    } else {
      WriteStatus("???", "Stock group " + group + " not loaded: " + text);
    }
    return nullptr;
  }
  // The position still holds because the lock was kept through the load. Inserting moves only the
  // owning pointers, so TAStock addresses handed out earlier stay good.
  return groups_.insert(at, std::move(loaded))->get();
}

TAStock* TDStock::PreloadStock(std::string_view store) {
  // Only the first three characters count: "1215" is taken as store "121", group "12_".
  std::string number(Trim(store.substr(0, 3)));
  if (!IsStoreNumber(UpperCase(number))) {
    WriteStatus("???", "Pre-load: " + LogExcerpt(number) +
                           " is not a store number of three characters (0-9, A-Z)");
    return nullptr;
  }
  return FindStock(StockGroupOf(number), nullptr);
}

void TDStock::Net_Stock(TRxTx& rx) {
  const std::string line = rx.CurrentLine();
  std::string rest = line;
  NextToken(rest);  // the service
  std::string store(Trim(NextToken(rest)));
  if (!IsStoreNumber(UpperCase(store))) {
    rx.AddReply("STAT\xA6" + std::string(tdstock::kStoreNumberNeeded) + line);
    return;
  }
  std::string group = StockGroupOf(store);
  {
    // The list lock keeps the group loaded while the request looks at it.
    std::lock_guard lock(list_lock_);
    // FindStock takes the list lock a second time on this thread, which works because it is
    // re-entrant. On failure it has already queued the STAT reply, so nothing is added here.
    if (FindStock(group, &rx) == nullptr) return;
  }
  if (rx.ParamCount() < 3) {
    // A command whose sub-command came on a line of its own.
    rest = rx.NextLine();
    if (rest.empty()) {
      rx.AddReply("STAT\xA6" + std::string(tdstock::kIncompleteCommand) + line);
      return;
    }
  } else {
    rest = rx.GetParam(3);
  }
  // "STOCK¦121¦HELP" brings HELP as its third parameter; after a bare "STOCK¦121" it is read from
  // the following line.
  std::string sub(Trim(NextToken(rest)));
  if (sub == "HELP") {
    for (std::string& text : HelpStock(group)) rx.AddReply(std::move(text));
    rx.ReplyOK();
    return;
  }
  rx.ReplyUnknown(sub);
}

std::string TDStock::ReindexStocks(TRxTx* requester) {
  // Held for the whole run, so no group is loaded or freed while the loop walks the list, and
  // STOCK requests wait until it ends.
  std::lock_guard lock(list_lock_);
  for (const std::unique_ptr<TAStock>& s : groups_) {
    std::string error = s->ReindexStock(requester, false);
    // Groups before the failing one keep their rebuilt indexes; those after it are not touched. A
    // stopping server ends the run the same way, with its own text.
    if (!error.empty()) return error;
  }
  return std::string();
}

std::vector<std::string> TDStock::ListGroups() {
  std::lock_guard lock(list_lock_);
  std::vector<std::string> list;
  // Ids are copied, so the result outlives the groups.
  for (const std::unique_ptr<TAStock>& s : groups_) list.push_back(s->Group());
  return list;
}

void TDStock::SetDataPath(const std::string& data_path) {
  std::lock_guard lock(list_lock_);
  auto check = [&](TableDataSet& ds) {
    if (ds.Active()) {
      Message(std::string(tdstock::kFoundOpenText) + ds.TableName(),
              std::string(tdstock::kSetDataPathTitle));
      ds.Close();
    }
    // Set after the close, so no open table has its directory changed under it.
    ds.SetDatabaseName(data_path);
  };
  check(tStock);
  check(tStLog);
  for (const std::unique_ptr<TAStock>& s : groups_) {
    for (TableDataSet* ds : {&s->tStock, &s->tStLog, &s->tUpdate}) check(*ds);
  }
  data_path_ = data_path;
  // Groups are dropped rather than redirected: the next FindStock loads them anew, with the file
  // and structure checks made in the new directory.
  FreeGroupsLocked();
}

void TDStock::FreeGroupsLocked() {
  // A group's own lock is taken before it goes: a reindex or an update of it on another thread
  // has ended.
  for (std::unique_ptr<TAStock>& s : groups_) {
    std::lock_guard hold(s->lock_);
  }
  // The caller must hold the list lock, or another thread could fetch a group just as it is
  // destroyed.
  groups_.clear();
}

}  // namespace kelvane
