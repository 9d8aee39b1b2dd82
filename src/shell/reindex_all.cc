#include "shell/reindex_all.h"

#include <mutex>

#include "data/srvdm.h"
#include "server/net/rxtx.h"
#include "server/srvmain.h"

namespace kelvane {

std::string ReindexAll(TfSrvMain& window, TSrvDM& dm, TRxTx* requester) {
  bool main_thread = window.OnMainThread();
  if (main_thread) window.AddActivity("Start Reindex");
  std::string error = dm.ReindexGeneralData(requester, false);
  // The stores' and the stock tables' reindex follow here once those modules exist.
  if (main_thread) window.AddActivity(error.empty() ? "End Reindex" : "Reindex Failed : " + error);
  return error;
}

void NetReindex(TRxTx& rx, TfSrvMain& window, TSrvDM& dm) {
  std::lock_guard lock(DataPathLock());
  std::string error = ReindexAll(window, dm, &rx);
  if (error.empty()) {
    rx.ReplyOK();
  } else {
    rx.AddReply("STAT\xA6" + error);
  }
}

}  // namespace kelvane
