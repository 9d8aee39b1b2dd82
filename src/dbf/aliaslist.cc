#include "dbf/aliaslist.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/filenames.h"
#include "platform/inifile.h"
#include "platform/strutil.h"

namespace kelvane {
namespace {

struct Entries {
  std::mutex mu;
  std::map<std::string, std::string> by_upper_name;  // upper-cased alias name -> folder
  std::set<std::string> folders;                     // folders named as themselves, exactly
};

Entries& List() {
  static Entries entries;
  return entries;
}

std::string ProgramFolder() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace

void AliasList::Load(const std::string& config_dir) {
  std::error_code ec;
  std::filesystem::create_directories(config_dir, ec);
  IniFile ini;
  if (!ini.Load(ResolveName(config_dir, kAliasFile))) return;
  for (const std::string& key : ini.Keys(kAliasSection)) {
    Set(key, ini.ReadString(kAliasSection, key, ""));
  }
}

std::optional<std::string> AliasList::Find(std::string_view name) {
  if (SameText(name, kDefaultDirectoryAlias)) return ProgramFolder();
  Entries& list = List();
  std::lock_guard lock(list.mu);
  if (list.folders.count(std::string(name)) != 0) return std::string(name);
  auto it = list.by_upper_name.find(UpperCase(name));
  if (it == list.by_upper_name.end()) return std::nullopt;
  return it->second;
}

void AliasList::Set(std::string_view name, std::string_view path) {
  Entries& list = List();
  std::lock_guard lock(list.mu);
  if (name == path) {
    // A folder standing for itself: file names on this system are case-sensitive, so
    // "/data/Shop" and "/data/shop" are two folders.
    list.folders.emplace(name);
    return;
  }
  // An alias replaces a folder entry of its name (a dataset may have named it before the
  // alias was known).
  std::string upper = UpperCase(name);
  for (auto it = list.folders.begin(); it != list.folders.end();) {
    it = UpperCase(*it) == upper ? list.folders.erase(it) : std::next(it);
  }
  list.by_upper_name[upper] = std::string(path);
}

void AliasList::Clear() {
  Entries& list = List();
  std::lock_guard lock(list.mu);
  list.by_upper_name.clear();
  list.folders.clear();
}

std::string AliasList::ResolveFolder(std::string_view database_name) {
  std::string folder = Find(database_name).value_or(std::string(database_name));
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

}  // namespace kelvane
