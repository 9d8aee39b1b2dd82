#pragma once
// tConfig: the debug configuration "ServerConfig.ini" in the configuration folder.
//   [Debug]  Enabled  boolean  0       the dispatcher writes "RX:"/"TX:" lines
//   [Backup] Time     hh:nn:ss 03:00   start of the one-hour window of the daily backup
//   [Backup] Path     text     empty   folder of the backup archives; empty: the environment's
//                                      KELVANE_BACKUP_DIR (the package sets /var/backups/kelvane),
//                                      else the data folder's "Backup"
//   [Debug]  StatusLogDays  number  30 days of status logs kept (0: all)
// Read when made. Save() writes only the values the program changed since, into the file as it
// is on disk then, so an administrator's edit made while the server runs is kept.

#include <atomic>
#include <mutex>
#include <string>

namespace kelvane {

class tConfig {
 public:
  explicit tConfig(std::string file_name);
  tConfig(const tConfig&) = delete;
  tConfig& operator=(const tConfig&) = delete;

  bool DebugEnabled() const { return debug_enabled_.load(); }
  void SetDebugEnabled(bool on) {
    debug_enabled_.store(on);
    debug_changed_.store(true);
  }
  int BackupMinuteOfDay() const;  // minutes after midnight
  void SetBackupMinuteOfDay(int minutes);
  std::string BackupPath() const;
  void SetBackupPath(const std::string& path);
  // The folder the backup archives go to for the data folder `data_path` (see above).
  std::string BackupFolder(const std::string& data_path) const;
  int StatusLogDays() const { return status_log_days_; }

  // Writes the values changed since the file was read; true when there was nothing to write.
  // False when the file cannot be written.
  bool Save() const;
  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
  std::atomic<bool> debug_enabled_{false};
  mutable std::mutex mu_;
  int backup_minute_ = 3 * 60;
  std::string backup_path_;
  int status_log_days_ = 30;
  // Which values the program changed (under mu_, but for debug_changed_).
  std::atomic<bool> debug_changed_{false};
  bool minute_changed_ = false;
  bool path_changed_ = false;
};

// Parses "h:n" or "h:n:s" into minutes after midnight; -1 when not a time of day.
int ParseTimeOfDay(const std::string& text);

}  // namespace kelvane
