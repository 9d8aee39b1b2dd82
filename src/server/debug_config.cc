#include "server/debug_config.h"

#include <cstdio>

#include "platform/inifile.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {

int ParseTimeOfDay(const std::string& text) {
  std::string rest(Trim(text));
  int parts[3] = {0, 0, 0};
  int count = 0;
  while (!rest.empty() || count == 0) {
    std::string part = TextBefore(rest + ":", ":");
    rest = TextAfter(rest, ":");
    auto v = TryParseInt(part);
    if (!v || *v < 0 || count >= 3) return -1;
    parts[count++] = static_cast<int>(*v);
    if (rest.empty()) break;
  }
  if (count < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return -1;
  return parts[0] * 60 + parts[1];
}

tConfig::tConfig(std::string file_name) : file_name_(std::move(file_name)) {
  IniFile ini;
  ini.Load(file_name_);
  debug_enabled_ = ini.ReadBool("Debug", "Enabled", false);
  int minute = ParseTimeOfDay(ini.ReadString("Backup", "Time", "03:00:00"));
  backup_minute_ = minute >= 0 ? minute : 3 * 60;
  backup_path_ = ini.ReadString("Backup", "Path", "");
}

int tConfig::BackupMinuteOfDay() const {
  std::lock_guard lock(mu_);
  return backup_minute_;
}

void tConfig::SetBackupMinuteOfDay(int minutes) {
  std::lock_guard lock(mu_);
  backup_minute_ = minutes;
}

std::string tConfig::BackupPath() const {
  std::lock_guard lock(mu_);
  return backup_path_;
}

void tConfig::SetBackupPath(const std::string& path) {
  std::lock_guard lock(mu_);
  backup_path_ = path;
}

bool tConfig::Save() const {
  IniFile ini;
  ini.Load(file_name_);  // keep whatever else the file holds
  ini.WriteBool("Debug", "Enabled", DebugEnabled());
  char time[32];
  int minute = BackupMinuteOfDay();
  std::snprintf(time, sizeof time, "%02d:%02d:00", minute / 60, minute % 60);
  ini.WriteString("Backup", "Time", time);
  ini.WriteString("Backup", "Path", BackupPath());
  return ini.Save(file_name_);
}

}  // namespace kelvane
