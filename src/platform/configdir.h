#pragma once

#include <string>

namespace kelvane {

// The configuration folder (holding "ServerConfig.ini", the alias file "norvane.cfg" and the
// single-instance lock): `cli_value` when given (--config-dir), else $KELVANE_CONFIG_DIR, else
// /var/lib/quillet when running as root, else $XDG_CONFIG_HOME/quillet (~/.config/quillet).
std::string ConfigDir(const std::string& cli_value = {});

}  // namespace kelvane
