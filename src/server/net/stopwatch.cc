/*
 * Sums the monotonic-clock time between Start and Stop; a reading taken while running includes the
 * open interval without ending it.
 */
#include "server/net/stopwatch.h"

namespace kelvane {

void TStopWatch::Reset() {
  accumulated_ = Clock::duration::zero();
  running_ = false;
}

// Start after Stop continues the earlier sum; only Reset clears it.
void TStopWatch::Start() {
  running_ = true;
  start_ = Clock::now();
}

void TStopWatch::Stop() {
  if (!running_) return;
  accumulated_ += Clock::now() - start_;
  running_ = false;
}

int64_t TStopWatch::ElapsedMilliseconds() const {
  Clock::duration total = accumulated_;
  if (running_) total += Clock::now() - start_;
  return std::chrono::duration_cast<std::chrono::milliseconds>(total).count();
}

std::string TStopWatch::ElapsedMs() const { return std::to_string(ElapsedMilliseconds()); }

}  // namespace kelvane
