#pragma once
// Closes the datasets an operation opened, on every way out of it: an edit still open is
// cancelled, and a close that fails goes to the status log (nothing else could report it from a
// destructor). With `clear_filter`, a dataset left filtered is unfiltered after its close.

#include <initializer_list>
#include <vector>

#include "dbf/tabledataset.h"

namespace kelvane {

class CloseOnExit {
 public:
  explicit CloseOnExit(TableDataSet& ds, bool clear_filter = false)
      : sets_{&ds}, clear_filter_(clear_filter) {}
  CloseOnExit(std::initializer_list<TableDataSet*> sets) : sets_(sets) {}
  ~CloseOnExit();
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  std::vector<TableDataSet*> sets_;
  bool clear_filter_ = false;
};

}  // namespace kelvane
