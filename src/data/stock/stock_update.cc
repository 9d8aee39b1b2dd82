// Applying a group's stock update file: STUPD<g>.DBF with its memo file, written by the back
// office, carries new, changed and deleted stock records. Its fields are matched with the stock
// table's by name; the stock table keeps its seven indexes current as records change.

#include <vector>

#include "data/stock/stock_names.h"
#include "data/stock/tdstock.h"
#include "dbf/serverlock.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/held_delete.h"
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
  const std::string table_path = JoinPath(owner_.DataPath(), StockUpdateFile(group_));
  const std::string memo_path = JoinPath(owner_.DataPath(), StockUpdateMemoFile(group_));
  if (!FileExistsCi(table_path) || !FileExistsCi(memo_path)) return false;
  {
    std::lock_guard hold(lock_);
    TableDataSet& stock = tStock;
    TableDataSet& update = tUpdate;
    // The files' bytes are copied as they are, and the stock code is looked for byte for byte in
    // the index: no code-page conversion on either side. The update file is opened
    // exclusively: one that the back office is still writing waits for the next turn.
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

    std::string memo;  // reused; grows to the largest memo
    for (update.First(); !update.Eof(); update.Next()) {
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
    }
  }
  DeleteFilesNobodyHolds({table_path, memo_path}, "Stock update applied");
  return true;
}

}  // namespace kelvane
