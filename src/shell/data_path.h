#pragma once
// Where the shop's data lives. The alias file "norvane.cfg" in the configuration folder has a
// section "Alias" whose key POSPATH names the data folder and DEBTORSPATH the folder of the
// debtors tables (the data folder when blank). A data folder is valid when it holds the setup
// table POSSETUP.DBF (name case ignored).

#include <string>

namespace kelvane {

inline constexpr const char* kAliasFileName = "norvane.cfg";

struct AliasPaths {
  std::string pos_path;      // "" when the file does not name one
  std::string debtors_path;  // the data folder when the file leaves it blank
};

// Reads POSPATH and DEBTORSPATH. A blank DEBTORSPATH becomes the data folder and is written back,
// as at every start. `data_override` (the --data option), when given, stands for POSPATH for
// this run and nothing is written; the debtors folder is then that folder too, unless DEBTORSPATH
// names a folder other than POSPATH's (one the operator set apart).
AliasPaths ReadAliasPaths(const std::string& config_dir, const std::string& data_override = {});
// Writes both keys (the folder chosen for a new data path).
bool WriteAliasPaths(const std::string& config_dir, const AliasPaths& paths);

bool IsValidDataPath(const std::string& data_path);

// The question a start without a valid data folder asks.
inline constexpr const char* kNoDataPathQuestion =
    "Data path does not exist. Do you want to select it now?";

}  // namespace kelvane
