#pragma once
// The backup of the data folder into a zip archive, "PosData <YYYY-MM-DD>.ZIP" under the backup
// folder (Backup/Path of ServerConfig.ini, put in front of the name as written; empty: the
// current folder). Run daily by the main window's timer and, on the operator's word, before the
// first table rebuild of a run.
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
inline constexpr std::string_view kErrorText = "Error in Add; Fatal DLL Exception";
inline constexpr std::string_view kErrorTitle = "Sorry!";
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
};

struct BackupResult {
  bool ok = false;
  std::string archive;             // the archive's path
  std::vector<std::string> files;  // the entries written, in order
  std::string error;               // kErrorText when not ok
  std::string detail;              // the zip library's own text, for the status log
};

// Backup/Path + "PosData " + YYYY-MM-DD + ".ZIP".
std::string BackupArchiveName(std::string_view backup_path, const DateTime& day);

// True for names that end in a suffix of already-compressed data (.zip, .gz, .rar, .cab, .jar,
// .gif, .png, .jpg, ...), which are stored without compression.
bool StoredWithoutCompression(std::string_view name);

// Writes the archive. Failures are returned, not raised; they are also written to the status log.
BackupResult RunBackup(const BackupRequest& request);

}  // namespace kelvane
