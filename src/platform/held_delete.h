#pragma once
// Deleting files another program may still be writing (update tables dropped by a back office).

#include <string>
#include <vector>

namespace kelvane {

// Each file is first opened exclusively, so a writer that has one of them open keeps them all,
// and nobody opens them between that check and the delete. Raises EKVSServer "<done>, but
// <path> cannot be deleted: <why>", or "Cannot delete <path>".
void DeleteFilesNobodyHolds(const std::vector<std::string>& paths, const std::string& done);

}  // namespace kelvane
