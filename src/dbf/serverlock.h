#pragma once
// Program helpers on top of TableDataSet:
//   ServerLock - the record lock the server's writers take before Edit: up to 100 single
//     attempts 1 ms apart; raises EKVSServer "Server Lock Failed in <table>" when all fail.
//   SafePack - packs a closed table under an exclusive open and leaves at least one (blank)
//     record in it; failures are reported as texts through a SafePackReporter.
//   AppendHold - "find, else append" as one step against other writers.

#include <functional>
#include <string>
#include <vector>

namespace kelvane {

class TableDataSet;

inline constexpr int kServerLockAttempts = 100;
inline constexpr int kServerLockPauseMs = 1;

void ServerLock(TableDataSet& dataset);

// Find, else append, with no other writer's append in between. `find` positions the dataset on
// the record looked for and answers whether it is there. When it is not, the locks an append
// holds while it adds a record and its keys are taken (every open index file, then the table's
// header lock, each with the append's retries) and `find` is asked again, so a record another
// writer appended meanwhile is found instead of being added a second time. Not there either
// time: the locks stay held until the hold ends, and the caller appends (Append, fields, Post)
// under them. Found: nothing is held, and the caller edits the record under its record lock
// (ServerLock) as usual. Raises "Server Lock Failed in <table>" when the locks cannot be had.
class AppendHold {
 public:
  AppendHold(TableDataSet& dataset, const std::function<bool()>& find);
  ~AppendHold();
  AppendHold(const AppendHold&) = delete;
  AppendHold& operator=(const AppendHold&) = delete;

  bool Found() const { return found_; }

 private:
  void Release();

  TableDataSet& dataset_;
  bool found_ = false;
  bool indexes_ = false, header_ = false;  // held
};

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

// SafePack with the table's index files `index_files` that are present in its folder open with
// it: the pack is refused while another program holds one of them, and rebuilds them with the
// table under the same exclusive open, so no index is left describing the table as it was
// before. The dataset's index files are cleared afterwards.
bool SafePackWithIndexes(TableDataSet& dataset, const std::vector<std::string>& index_files,
                         SafePackReporter* reporter);

}  // namespace kelvane
