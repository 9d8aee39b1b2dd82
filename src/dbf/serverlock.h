#pragma once
// Program helpers on top of TableDataSet:
//   ServerLock - the record lock the server's writers take before Edit: up to 100 single
//     attempts 1 ms apart; raises EKVSServer "Server Lock Failed in <table>" when all fail.
//   SafePack - packs a closed table under an exclusive open and leaves at least one (blank)
//     record in it; failures are reported as texts through a SafePackReporter.

#include <string>

namespace kelvane {

class TableDataSet;

inline constexpr int kServerLockAttempts = 100;
inline constexpr int kServerLockPauseMs = 1;

void ServerLock(TableDataSet& dataset);

// Where SafePack's failure texts go: on the main thread a message box titled "Safe Pack
// Failed", on a worker thread a progress line to the requesting terminal. The caller that knows
// which applies passes its own reporter; the default writes the text to stderr.
class SafePackReporter {
 public:
  virtual ~SafePackReporter() = default;
  virtual void SafePackFailed(const std::string& title, const std::string& text) = 0;
};

inline constexpr const char* kSafePackTitle = "Safe Pack Failed";

// Returns true when the table was packed; the dataset is closed afterwards in every case and
// Exclusive is cleared.
bool SafePack(TableDataSet& dataset, SafePackReporter* reporter = nullptr);

}  // namespace kelvane
