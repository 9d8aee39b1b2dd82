#pragma once
// The stores marked for the PLU change broadcast ("STORE¦<n>¦PLU_MANY" to every terminal). A
// terminal's STORE PLU notice and a merged update table mark their store; the PLU update turn
// on the main thread takes the marks and broadcasts one line per marked store. The marks are a
// set: notices for two stores within one turn reach the terminals of both.
//
// Threads: marked from connection workers and the main thread, taken on the main thread.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class TPluMarks {
 public:
  // Marks the store named by the first three characters of `store`; a store marked already
  // stays marked once. The mark waits for the next PLU update turn.
  void Mark(std::string_view store) {
    std::lock_guard lock(mutex_);
    marked_.insert(std::string(store.substr(0, 3)));
  }
  // The marked stores in ascending order; the marks are cleared.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(marked_.begin(), marked_.end());
    marked_.clear();
    return out;
  }
  // Takes the mark of one store; true when it was marked.
  bool Take(std::string_view store) {
    std::lock_guard lock(mutex_);
    return marked_.erase(std::string(store.substr(0, 3))) > 0;
  }
  bool Empty() const {
    std::lock_guard lock(mutex_);
    return marked_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> marked_;
};

}  // namespace kelvane
