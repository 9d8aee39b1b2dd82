#pragma once
// The crash-report facility. A report is a text file in data path + "Debug/" named
// "CRASH-<yyyymmdd-hhnnss>-<n>.TXT" holding the message, the thread's name and a stack trace; a
// line in the status log points at it. Reports are written for an exception that escapes a
// worker's turn, for a fatal signal (the process then ends as the signal would have it), and on
// demand ("Debug break by user", SIGUSR1) without ending the program.

#include <string>
#include <string_view>

namespace kelvane {

class CrashReport {
 public:
  // The folder that receives reports (data path + "Debug"); until set, reports go to stderr.
  static void SetFolder(const std::string& debug_folder);
  // Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT on an alternate stack.
  static void InstallSignalHandlers();
  // Writes a report of the calling thread's stack. Returns the report's path ("" when none
  // could be written). Also writes "<message> - report <path>" to the status log under `source`.
  // A terminal can make a handler fail at will, so reports are bounded: the message is cut to
  // kMaxMessageBytes, at most kMaxPerMinute reports are written in a minute (the others get
  // their status-log line only, "... - no crash report, N this minute"), and after each report
  // the folder keeps the kKeep newest "CRASH-*.TXT" files.
  static std::string Report(std::string_view source, std::string_view message);

  // A new minute of the rate bound begins now (tests).
  static void ResetRate();

  static constexpr size_t kMaxMessageBytes = 2048;
  static constexpr int kMaxPerMinute = 10;
  static constexpr size_t kKeep = 50;
};

// The name of the calling thread as set with pthread_setname_np (at most 15 characters).
std::string CurrentThreadName();
void SetCurrentThreadName(const std::string& name);

}  // namespace kelvane
