#pragma once
// The backup of the data folder into a zip archive, "PosData <YYYY-MM-DD>.ZIP" in the backup
// folder (Backup/Path of ServerConfig.ini; a path without its final "/" names the same folder;
// empty: the current folder). Run daily by the main window's timer and, on the operator's word,
// before the first table rebuild of a run.
//
// The archive is created, or added to when it exists (an entry of the same name is replaced).
// It receives every file of the data folder that matches "*.DBF", "*.DBT", "*.RPT" or "*.SQD",
// and the file "PreLoad.TXT"; names are matched without regard to case. Files whose names end in
// a compressed-archive or image suffix are stored, all others deflated. The archive is written
// to a temporary file and renamed into place, so a failed backup leaves an earlier archive of the
// same day as it was. Files are read as they are while terminals may be writing them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/textfmt.h"

namespace kelvane {

namespace backup {
inline constexpr std::string_view kSplashTitle = "Backup POS Data";
inline constexpr std::string_view kPreLoadFile = "PreLoad.TXT";
}  // namespace backup

struct BackupRequest {
  std::string data_path;    // the folder backed up
  std::string backup_path;  // Backup/Path
  DateTime today;           // names the archive
  // The masks of the files taken; PreLoad.TXT is always taken when it exists.
  std::vector<std::string> masks = {"*.DBF", "*.DBT", "*.RPT", "*.SQD"};
  // A new file is started (its name without folder).
  std::function<void(const std::string&)> on_file;
  // The position of the progress bar, 0 to 100: 0 when the total is known, then bytes done x
  // 100 / total.
  std::function<void(int)> on_progress;
  // Asked while the archive is written; true abandons it (the program is ending).
  std::function<bool()> cancelled;
};

struct BackupResult {
  bool ok = false;
  std::string archive;             // the archive's path
  std::vector<std::string> files;  // the entries written, in order
  std::string error;               // when not ok: the zip library's own text
};

// Backup/Path + "PosData " + YYYY-MM-DD + ".ZIP", with a "/" put after a path that lacks it.
std::string BackupArchiveName(std::string_view backup_path, const DateTime& day);

// True for names that end in a suffix of already-compressed data (.zip, .gz, .rar, .cab, .jar,
// .gif, .png, .jpg, ...), which are stored without compression.
bool StoredWithoutCompression(std::string_view name);

// Writes the archive. Failures are returned, not raised; they are also written to the status log
// ("Backup <archive> failed: <error>").
BackupResult RunBackup(const BackupRequest& request);

}  // namespace kelvane
