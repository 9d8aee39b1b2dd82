/*
 * Picks the configuration folder from the first source that is set and only builds the path,
 * neither checking nor creating the folder.
 */
#include "platform/configdir.h"

#include <unistd.h>

#include <cstdlib>

namespace kelvane {

std::string ConfigDir(const std::string& cli_value) {
  if (!cli_value.empty()) return cli_value;
  // A variable set to empty text counts as unset.
  if (const char* env = std::getenv("KELVANE_CONFIG_DIR"); env != nullptr && *env != '\0') {
    return env;
  }
  // Tested before the user's variables, so under root neither XDG_CONFIG_HOME nor HOME is read.
  if (::geteuid() == 0) return "/var/lib/quillet";
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/quillet";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.config/quillet";
}

}  // namespace kelvane
