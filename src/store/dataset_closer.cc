/*
 * Cleans up the datasets in the order they were listed: cancel, close, then filter.
 */
#include "store/dataset_closer.h"

#include <exception>
#include <string>

#include "server/status_log.h"

namespace kelvane {

CloseOnExit::~CloseOnExit() {
  for (TableDataSet* ds : sets_) {
    // The try is per dataset, so one that fails does not keep the later ones open.
    try {
      if (ds->Active() && ds->State() != DataSetState::kBrowse) ds->Cancel();
      ds->Close();
      if (clear_filter_ && ds->Filtered()) ds->SetFiltered(false);
    } catch (const std::exception& e) {
      WriteStatus("???", "Close of " + ds->TableName() + " failed: " + e.what());
    }
  }
}

}  // namespace kelvane
