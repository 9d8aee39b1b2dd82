/*
 * Holds a single entry: Fill replaces lines, key and age together, and Lines checks nothing, so
 * IsValid has to be asked first.
 */
#include "server/net/datacache.h"

namespace kelvane {

TDataCache::TDataCache(Clock clock) : clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point TDataCache::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void TDataCache::Fill(const std::vector<std::string>& lines, int32_t key) {
  lines_ = lines;
  key_ = key;
  valid_ = true;
  filled_at_ = Now();
}

void TDataCache::Invalidate() {
  valid_ = false;
  // An entry that merely expires keeps its lines until the next Fill.
  lines_.clear();
}

bool TDataCache::IsValid(int32_t key) const {
  return valid_ && key == key_ && Now() - filled_at_ < kLifetime;
}

}  // namespace kelvane
