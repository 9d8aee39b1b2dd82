/*
 * Swaps the process-wide log sink through one atomic pointer that is never null.
 */
#include "server/net/netlog.h"

#include <atomic>

namespace kelvane {

namespace {
TNetLog no_log;
std::atomic<TNetLog*> current_log{&no_log};
}  // namespace

TNetLog& NetLog() { return *current_log.load(std::memory_order_acquire); }

// Release pairs with NetLog's acquire, so other threads see the sink fully built.
void SetNetLog(TNetLog* log) { current_log.store(log ? log : &no_log, std::memory_order_release); }

}  // namespace kelvane
