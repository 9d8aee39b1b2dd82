// Applying a group's stock update file: STUPD<g>.DBF with its memo file, written by the back
// office, carries new, changed and deleted stock records. Its fields are matched with the stock
// table's by name; the stock table keeps its seven indexes current as records change.

#include <vector>

#include "data/incoming.h"
#include "data/stock/stock_names.h"
#include "data/stock/tdstock.h"
#include "dbf/serverlock.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

// Width of the stock code in the STCOD key.
constexpr size_t kStockCodeKeyWidth = 16;

// Leaves both tables closed on every way out; a record left half-edited by a failure is not
// written.
struct CloseTables {
  TableDataSet& stock;
  TableDataSet& update;
  ~CloseTables() {
    for (TableDataSet* ds : {&stock, &update}) {
      try {
        if (ds->Active()) ds->Cancel();
        ds->Close();
      } catch (const std::exception& e) {
        WriteStatus("???", "Close of " + ds->TableName() + " failed: " + e.what());
      }
    }
  }
};

}  // namespace

bool TAStock::ApplyStockUpdate() {
  // Taken only when whole and nobody writes it, and claimed (renamed to a work name) first: a
  // new update file arriving meanwhile waits for the next turn, and only the file read is
  // deleted.
  TIncomingFiles::Claim claim =
      Incoming().Take(owner_.DataPath(), {StockUpdateFile(group_), StockUpdateMemoFile(group_)});
  if (claim.verdict != TIncomingFiles::Verdict::kClaimed) return false;
  const std::string& file = claim.names.front();
  uint64_t record = 0;
  int64_t applied = 0;
  try {
    std::lock_guard hold(lock_);
    TableDataSet& stock = tStock;
    TableDataSet& update = tUpdate;
    struct RestoreName {  // the dataset reads the claimed file for this pass only
      TableDataSet& ds;
      std::string name;
      ~RestoreName() { ds.SetTableName(name); }
    } restore{update, update.TableName()};
    update.SetTableName(BaseName(claim.paths.front()));
    // The files' bytes are copied as they are, and the stock code is looked for byte for byte in
    // the index: no code-page conversion on either side. The update file is opened
    // exclusively.
    stock.SetTranslateASCII(false);
    update.SetTranslateASCII(false);
    update.SetExclusive(true);
    CloseTables close{stock, update};
    stock.Open();
    update.Open();

    std::vector<std::string> memos, numbers, others;
    for (int i = 0; i < update.FieldCount(); ++i) {
      const DbfField& def = update.Fields(i).Def();
      if (stock.FindField(def.name) == nullptr) continue;
      if (def.type == 'M') {
        memos.push_back(def.name);
      } else if (def.type == 'N') {
        numbers.push_back(def.name);
      } else {
        others.push_back(def.name);
      }
    }
    if (update.FindField("STOKCODE") == nullptr || update.FindField("STKDESCR") == nullptr) {
      throw EBadIncomingFile("the file has no STOKCODE or no STKDESCR field");
    }

    std::string memo;  // reused; grows to the largest memo
    for (update.First(), record = 1; !update.Eof(); update.Next(), ++record) {
      const std::string description = update.StringGet("STKDESCR");
      if (IsBlank(description)) continue;
      // The STCOD order holds the upper-cased code.
      const std::string key =
          PadRight(UpperCase(Trim(update.StringGet("STOKCODE"))), kStockCodeKeyWidth);
      const bool found = stock.FindKey(key, true);
      if (description.front() == '!') {
        if (found) {
          ServerLock(stock);
          stock.Delete();
          stock.UnlockTable();
          ++applied;
        }
        continue;
      }
      if (found) {
        ServerLock(stock);
        stock.Edit();
      } else {
        stock.Append();
      }
      for (const std::string& name : numbers) stock.FloatPut(name, update.FloatGet(name));
      for (const std::string& name : others) stock.StringPut(name, update.StringGet(name));
      for (const std::string& name : memos) {
        size_t size = update.MemoSize(name);
        if (size == 0) continue;
        if (memo.size() < size) memo.resize(size);
        update.MemoLoad(name, memo.data(), size);
        stock.MemoSave(name, memo.data(), size);
      }
      stock.Post();
      if (found) stock.UnlockTable();
      ++applied;
    }
  } catch (const std::exception& e) {
    const std::string where = record > 0 ? "record " + std::to_string(record) + ": " : "";
    const bool bad_content = dynamic_cast<const EConvertError*>(&e) != nullptr ||
                             dynamic_cast<const EBadIncomingFile*>(&e) != nullptr;
    // A lock or table failure leaves the claimed file for the next try.
    if (!bad_content) throw EKVSServer(file + " " + where + e.what());
    Incoming().SetAside(
        claim, where + e.what() + "; " + std::to_string(applied) + " records applied before it");
    return true;
  }
  Incoming().Finish(claim, std::to_string(applied) + " records applied to " + tStock.TableName());
  return true;
}

}  // namespace kelvane
