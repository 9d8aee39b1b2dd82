#pragma once
// The process-wide list of table aliases: a name ("POSPATH", "DEBTORSPATH") that a dataset's
// DatabaseName may use instead of a folder. It starts with "Default Directory" (the program's
// own folder) and the keys of the section "Alias" of the alias file "norvane.cfg" in the
// configuration folder; a dataset whose DatabaseName is a plain folder adds an entry that maps
// the folder to itself. Alias names compare without regard to case; a folder entry (a name set
// to itself) matches only exactly, as folders on this system differ by letter case.
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr const char* kDefaultDirectoryAlias = "Default Directory";
inline constexpr const char* kAliasFile = "norvane.cfg";
inline constexpr const char* kAliasSection = "Alias";

class AliasList {
 public:
  // Creates `config_dir` when missing, then reads the "Alias" section of its alias file into
  // the list (entries already present are replaced). A missing file adds nothing.
  static void Load(const std::string& config_dir);
  // The folder of `name`, or nullopt when the list has no such entry. "Default Directory" is the
  // folder of the program's executable.
  static std::optional<std::string> Find(std::string_view name);
  static void Set(std::string_view name, std::string_view path);
  // Empties the list (tests).
  static void Clear();
  // The folder a DatabaseName stands for, with a trailing "/" (Default Directory: the program's
  // folder; an alias: its folder; anything else: the name itself).
  static std::string ResolveFolder(std::string_view database_name);
};

}  // namespace kelvane
