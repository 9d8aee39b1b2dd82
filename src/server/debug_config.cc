/*
 * Loads the server's settings from an ini file, serves them to several threads and writes changed
 * ones back. Each setter stores its value and raises a flag, and Save picks the values to write by
 * these flags. The mutex covers the backup values and their flags, the debug switch is atomic, and
 * the number of log days is set only in the constructor and so needs neither.
 */
#include "server/debug_config.h"

#include <cstdio>
#include <cstdlib>

#include "platform/filenames.h"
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
    // A fourth part is refused here, before it could be stored past the end of `parts`.
    if (!v || *v < 0 || count >= 3) return -1;
    parts[count++] = static_cast<int>(*v);
    if (rest.empty()) break;
  }
  if (count < 2 || parts[0] > 23 || parts[1] > 59 || parts[2] > 59) return -1;
  // Seconds are checked but dropped: "3:15" and "3:15:59" both give 3 * 60 + 15 = 195.
  return parts[0] * 60 + parts[1];
}

tConfig::tConfig(std::string file_name) : file_name_(std::move(file_name)) {
  IniFile ini;
  ini.Load(file_name_);
  debug_enabled_ = ini.ReadBool("Debug", "Enabled", false);
  int minute = ParseTimeOfDay(ini.ReadString("Backup", "Time", "03:00:00"));
  // 0 is midnight and valid; only -1 falls back to 03:00.
  backup_minute_ = minute >= 0 ? minute : 3 * 60;
  backup_path_ = ini.ReadString("Backup", "Path", "");
  auto days = TryParseInt(Trim(ini.ReadString("Debug", "StatusLogDays", "30")));
  status_log_days_ = days && *days >= 0 && *days <= 36500 ? static_cast<int>(*days) : 30;
}

std::string tConfig::BackupFolder(const std::string& data_path) const {
  std::string path = BackupPath();
  if (!path.empty()) return path;
  const char* env = std::getenv("KELVANE_BACKUP_DIR");
  // A variable that is set but empty counts as not set.
  if (env != nullptr && *env != '\0') return env;
  return JoinPath(data_path, "Backup");
}

int tConfig::BackupMinuteOfDay() const {
  std::lock_guard lock(mu_);
  return backup_minute_;
}

void tConfig::SetBackupMinuteOfDay(int minutes) {
  std::lock_guard lock(mu_);
  // Not checked here: the value must lie in 0 to 1439, or the time Save writes is refused at the
  // next start.
  backup_minute_ = minutes;
  minute_changed_ = true;
}

std::string tConfig::BackupPath() const {
  std::lock_guard lock(mu_);
  return backup_path_;
}

void tConfig::SetBackupPath(const std::string& path) {
  std::lock_guard lock(mu_);
  backup_path_ = path;
  path_changed_ = true;
}

bool tConfig::Save() const {
  std::lock_guard lock(mu_);
  const bool debug_changed = debug_changed_.load();
  if (!debug_changed && !minute_changed_ && !path_changed_) return true;
  IniFile ini;
  ini.Load(file_name_);  // the file as it is now: whatever else it holds is kept
  if (debug_changed) ini.WriteBool("Debug", "Enabled", DebugEnabled());
  if (minute_changed_) {
    char time[32];
    // 195 is written as "03:15:00", which ParseTimeOfDay turns back into 195.
    std::snprintf(time, sizeof time, "%02d:%02d:00", backup_minute_ / 60, backup_minute_ % 60);
    ini.WriteString("Backup", "Time", time);
  }
  if (path_changed_) ini.WriteString("Backup", "Path", backup_path_);
  return ini.Save(file_name_);
}

}  // namespace kelvane
