#pragma once
// File work of the print spool, all inside the data folder's "Print" folder. Terminals write
// the spool files through the share, so every name is matched without regard to case (through
// platform/filenames). Files are opened without following symbolic links, below the data folder
// as well (platform/guarded_open.h): a link placed in the print folder, or a print folder that is
// itself a link, cannot make the server read or write anything outside it.
//
// Spool files:
//   <printer>.Lnn  preparation file: the server writes the two bytes "¦H" (0xA6 0x48), the
//                  terminal then writes the print data after them
//   <printer>.0nn  job file: a submitted preparation file, renamed
//   yyyymmdd.plg   the day's job log: the first job of the day as it is, every further job
//                  after the 17 bytes "-> E * O * F <-" CR LF

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvane {

// A spool file that cannot be read, written or renamed. The message names the file and the
// reason; the PRINT service answers it after "STAT¦Net_Print - ".
class EPrintSpool : public std::runtime_error {
 public:
  explicit EPrintSpool(const std::string& message) : std::runtime_error(message) {}
};

// What separates two jobs in the day's log.
inline constexpr std::string_view kJobLogSeparator = "-> E * O * F <-\r\n";
// The first bytes of every preparation file.
inline constexpr std::string_view kPreparationMark = "\xA6H";

// The name of a printer's spool file: "<printer>.L<nn>" (preparation) or "<printer>.0<nn>"
// (job), a printer name without "." and two digits. Only such a file can be submitted with
// PRINT: the day's log, or any other file of the folder, never can.
bool IsSpoolFileName(std::string_view name);

// True when any entry (file, folder, link) has the name, case ignored.
bool SpoolEntryExists(const std::string& path);

// The last change of the file, case ignored; nullopt when there is none.
std::optional<std::chrono::system_clock::time_point> SpoolFileModified(const std::string& path);

// Creates the file (replacing an older one of the name, case ignored) holding kPreparationMark.
// False when it cannot be made.
bool WritePreparationFile(const std::string& path);

// The whole content of a regular file, case ignored. Raises EPrintSpool "File does not exist -
// <path>" when there is none, and EPrintSpool for a file that cannot be read or is larger than
// max_bytes.
std::string ReadSpoolFile(const std::string& path, int64_t max_bytes);

// Size in bytes of a regular file, case ignored; -1 when there is none.
int64_t SpoolFileSize(const std::string& path);

// Appends the job file to the day's log: a new log is a copy of the job, an existing one gets
// the separator and then the job. The job is copied as far as its size when the copy began, and
// a job that is the log itself (another name of the same file) is refused. Returns the log's size before (-1: the log was made here), for
// UndoJobLog. Raises EPrintSpool; a log that was written in part is put back first.
int64_t AppendJobToLog(const std::string& log_path, const std::string& job_path);

// Puts the log back as it was before AppendJobToLog: cut to `size_before`, or removed when it
// was made by that call. False when that failed.
bool UndoJobLog(const std::string& log_path, int64_t size_before);

}  // namespace kelvane
