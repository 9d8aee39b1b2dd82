#pragma once
// The status log: one text file per run, data path + "Debug/STATUS-<yyyy-mm-dd-hh-nn>.TXT", that
// the support staff read. Files of runs older than a number of days (30 unless set) are removed
// when a run's file opens and at each change of date. Every message is preceded, when they changed since the previous message,
// by a date line ("dd/mm/yyyy"), a time line ("hh:nn:ss") and a source line ("VCL", "Server",
// "RxTx 12", ...); the message line itself is two spaces, the milliseconds as three digits, a
// space and the text. Lines end with CR LF.
//
// Any thread may write. Each message with its date, time and source lines is one unit.

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/textfmt.h"

namespace kelvane {

class StatusLog {
 public:
  using Clock = std::function<DateTime()>;

  // A message longer than this is cut there, followed by "... (<n> bytes)".
  static constexpr size_t kMaxMessageBytes = 4096;

  // The program-wide log.
  static StatusLog& Instance();

  StatusLog();
  ~StatusLog();
  StatusLog(const StatusLog&) = delete;
  StatusLog& operator=(const StatusLog&) = delete;

  // The data path whose "Debug" folder receives the file. Until it is set, messages go to
  // standard error only. Setting another path starts a new file there at the next message.
  void SetDataPath(const std::string& data_path);
  // Also copy every message line to standard error (the server in the foreground). Off a
  // terminal (under a service manager, whose journal takes standard error) lines are copied
  // whatever is set.
  void SetEcho(bool echo);
  // Days of status logs kept in "Debug" (0: all).
  void SetKeepDays(int days);
  // Where VerboseLogging is read, at each LogVerbose call (the settings store installs it). The
  // request workers ask several times per request: asking takes no lock, so the query itself
  // must be cheap and safe on any thread.
  void SetVerboseQuery(std::function<bool()> query);
  void SetClock(Clock clock);  // tests

  void Write(std::string_view source, std::string_view message);
  void Verbose(std::string_view source, std::string_view message);
  bool VerboseOn() const;

  // False while lines cannot be written to the file (the folder or the disk refuses them); the
  // lines then go to standard error only.
  bool Writable() const;
  // The file of this run ("" until the first line is written).
  std::string FileName() const;
  // Closes the file; the next message opens a new one (tests, shutdown).
  void Close();

 private:
  bool OpenLocked(const DateTime& now);
  void RemoveOldFilesLocked(const std::string& debug_dir, const DateTime& now);

  mutable std::mutex mu_;
  std::string data_path_;
  std::string file_name_;
  std::FILE* file_ = nullptr;
  bool echo_ = false;
  int keep_days_ = 30;
  bool writable_ = true;
  std::string last_date_, last_time_, last_source_;
  Clock clock_;
  // The query now in use; every query ever set is kept (there are a handful per process), so a
  // reader that loaded the pointer may still call it after it was replaced.
  std::atomic<const std::function<bool()>*> verbose_query_{nullptr};
  std::vector<std::unique_ptr<const std::function<bool()>>> verbose_queries_;  // under mu_
};

// WriteStatus (source, message): one message to the program-wide status log.
void WriteStatus(std::string_view source, std::string_view message);
// LogVerbose (source, message): WriteStatus while the setting VerboseLogging is on.
void LogVerbose(std::string_view source, std::string_view message);
// LogVerboseFmt (source, format, arguments): printf-style, then LogVerbose. The text is only
// formatted when VerboseLogging is on.
void LogVerboseFmt(std::string_view source, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

}  // namespace kelvane
