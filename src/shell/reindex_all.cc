#include "shell/reindex_all.h"

#include <mutex>

#include "data/srvdm.h"
#include "data/stock/tdstock.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "store/tdstore.h"

namespace kelvane {

std::string ReindexAll(TfSrvMain& window, TSrvDM& dm, TDStore* stores, TRxTx* requester,
                       TDStock* stock) {
  std::lock_guard reindex_lock(ReindexLock());
  bool main_thread = window.OnMainThread();
  if (main_thread) window.AddActivity("Start Reindex");
  std::string error = dm.ReindexGeneralData(requester, false);
  if (error.empty() && stores != nullptr) error = stores->ReindexStores(requester);
  if (error.empty() && stock != nullptr) error = stock->ReindexStocks(requester);
  if (main_thread) window.AddActivity(error.empty() ? "End Reindex" : "Reindex Failed : " + error);
  return error;
}

void NetReindex(TRxTx& rx, TfSrvMain& window, TSrvDM& dm, TDStore* stores, TDStock* stock) {
  std::string error = ReindexAll(window, dm, stores, &rx, stock);
  if (error.empty()) {
    rx.ReplyOK();
  } else {
    rx.AddReply("STAT\xA6" + error);
  }
}

}  // namespace kelvane
