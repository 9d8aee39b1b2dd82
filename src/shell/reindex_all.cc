/*
 * Runs the reindex steps in order under the reindex lock, carrying one error text that skips the
 * remaining steps once set; the network entry turns that text into the reply.
 */
#include "shell/reindex_all.h"

#include <mutex>

#include "data/srvdm.h"
#include "data/stock/tdstock.h"
#include "platform/errors.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"
#include "store/tdstore.h"

namespace kelvane {

std::string ReindexAll(TfSrvMain& window, TSrvDM& dm, TDStore* stores, TRxTx* requester,
                       TDStock* stock) {
  // Deferred so that locking happens inside the try, while the lock itself outlives that block and
  // is held until return.
  std::unique_lock reindex_lock(ReindexLock(), std::defer_lock);
  try {
    reindex_lock.lock();
  } catch (const EStopping& e) {
    return e.what();  // the server stops: a reindex waiting for another one does not begin
  }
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
    // The separator is the single byte 0xA6, not a two-byte UTF-8 character.
    rx.AddReply("STAT\xA6" + error);
  }
}

}  // namespace kelvane
