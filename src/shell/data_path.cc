#include "shell/data_path.h"

#include <filesystem>

#include "platform/filenames.h"
#include "platform/inifile.h"
#include "platform/strutil.h"

namespace kelvane {

AliasPaths ReadAliasPaths(const std::string& config_dir, const std::string& data_override) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  std::string file = ResolveName(config_dir, kAliasFileName);
  IniFile ini;
  ini.Load(file);
  AliasPaths paths;
  paths.pos_path = data_override.empty() ? ini.ReadString("Alias", "POSPATH", "") : data_override;
  paths.debtors_path = ini.ReadString("Alias", "DEBTORSPATH", "");
  if (IsBlank(paths.debtors_path) && !paths.pos_path.empty()) {
    paths.debtors_path = paths.pos_path;
    ini.WriteString("Alias", "DEBTORSPATH", paths.debtors_path);
    ini.Save(file);
  }
  return paths;
}

bool WriteAliasPaths(const std::string& config_dir, const AliasPaths& paths) {
  std::string file = ResolveName(config_dir, kAliasFileName);
  IniFile ini;
  ini.Load(file);
  ini.WriteString("Alias", "POSPATH", paths.pos_path);
  ini.WriteString("Alias", "DEBTORSPATH", paths.debtors_path);
  return ini.Save(file);
}

bool IsValidDataPath(const std::string& data_path) {
  return !data_path.empty() && FileExistsCi(JoinPath(data_path, "POSSETUP.DBF"));
}

}  // namespace kelvane
