#pragma once
// Reindex all: the general tables, then every active store's, then the stock tables, each only
// when the step before reported no error. Used by the REINDEX service, the operator's Reindex
// action and a change of data path.

#include <string>

namespace kelvane {

class TDStock;
class TDStore;
class TRxTx;
class TSrvDM;
class TfSrvMain;

// `stores`: the store registry whose loaded stores are reindexed (null: none); `stock`: the stock
// module whose loaded groups are reindexed after them (null: none). `requester`: the terminal
// that asked (its progress lines), or null. Holds the reindex lock for the whole run, and the
// locks that requests wait on (the data-path lock, a store's lock) only around one table at a
// time, so terminals are served between the tables. REQUIRES: the caller does not hold the
// data-path lock (it comes after the reindex lock). Returns the failure text, empty on success.
// On the main thread the reply display shows "Start Reindex" and then "End Reindex" or
// "Reindex Failed : <error>".
std::string ReindexAll(TfSrvMain& window, TSrvDM& dm, TDStore* stores, TRxTx* requester,
                       TDStock* stock = nullptr);

// The REINDEX service: reindex all; "STAT¦<error>" or OK.
void NetReindex(TRxTx& rx, TfSrvMain& window, TSrvDM& dm, TDStore* stores,
                TDStock* stock = nullptr);

}  // namespace kelvane
