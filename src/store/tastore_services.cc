// The entry points of the four store services. The registry has found (or loaded) the store;
// field 3 of the request line is the service's sub-command. A service whose sub-commands are not
// served by this server yet answers each of them as an unknown command, so a terminal gets its
// usual reply instead of a closed connection.

#include "server/net/rxtx.h"
#include "store/tastore.h"

namespace kelvane {

namespace {

void ReplyUnknownSubCommand(TRxTx& rx) {
  rx.ReplyUnknown(rx.ParamCount() >= 3 ? rx.GetParam(3) : std::string());
}

}  // namespace

void TAStore::Net_Store(TRxTx& rx) { ReplyUnknownSubCommand(rx); }

}  // namespace kelvane
