#include "shell/data_path.h"

#include <filesystem>
#include <string_view>

#include "platform/filenames.h"
#include "platform/inifile.h"
#include "platform/strutil.h"

namespace kelvane {

namespace {

// Two folder texts name the same folder (a trailing separator aside; letter case counts).
bool SameFolder(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view t) {
    while (t.size() > 1 && (t.back() == '/' || t.back() == '\\')) t.remove_suffix(1);
    return t;
  };
  return strip(a) == strip(b);
}

}  // namespace

AliasPaths ReadAliasPaths(const std::string& config_dir, const std::string& data_override) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  std::string file = ResolveName(config_dir, kAliasFileName);
  IniFile ini;
  ini.Load(file);
  const std::string file_pos = ini.ReadString("Alias", "POSPATH", "");
  const std::string file_debtors = ini.ReadString("Alias", "DEBTORSPATH", "");
  AliasPaths paths;
  if (!data_override.empty()) {
    // A folder given for this run: the debtors live there too, unless the operator keeps them
    // in a folder of their own. A DEBTORSPATH equal to POSPATH is the derived value, not such a
    // folder. Nothing is written: the file still describes the configured data folder.
    paths.pos_path = data_override;
    bool own_folder = !IsBlank(file_debtors) && !SameFolder(file_debtors, file_pos);
    paths.debtors_path = own_folder ? file_debtors : data_override;
    return paths;
  }
  paths.pos_path = file_pos;
  paths.debtors_path = file_debtors;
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
