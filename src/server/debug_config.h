#pragma once
// tConfig: the debug configuration "ServerConfig.ini" in the configuration folder.
//   [Debug]  Enabled  boolean  0       the dispatcher writes "RX:"/"TX:" lines
//   [Backup] Time     hh:nn:ss 03:00   start of the one-hour window of the daily backup
//   [Backup] Path     text     empty   folder in front of the backup file's name
// Read when made; written back by Save() at program end, so the file then holds all three keys.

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
  void SetDebugEnabled(bool on) { debug_enabled_.store(on); }
  int BackupMinuteOfDay() const;  // minutes after midnight
  void SetBackupMinuteOfDay(int minutes);
  std::string BackupPath() const;
  void SetBackupPath(const std::string& path);

  // Writes the three values back; false when the file cannot be written.
  bool Save() const;
  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
  std::atomic<bool> debug_enabled_{false};
  mutable std::mutex mu_;
  int backup_minute_ = 3 * 60;
  std::string backup_path_;
};

// Parses "h:n" or "h:n:s" into minutes after midnight; -1 when not a time of day.
int ParseTimeOfDay(const std::string& text);

}  // namespace kelvane
