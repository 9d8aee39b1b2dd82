#pragma once
// Where the network layer writes its status-log and verbose-log lines and hands the exceptions
// that escape a worker's turn. The status log installs its own sink at start-up; until then the
// lines go nowhere. Every call may come from any thread.

#include <exception>
#include <string_view>

namespace kelvane {

class TNetLog {
 public:
  virtual ~TNetLog() = default;
  // True while verbose lines are wanted; callers skip composing them otherwise.
  virtual bool Verbose() const { return false; }
  // One status-log line under a source name ("Server", "Second", "wsa" or a worker's name).
  virtual void WriteStatus(std::string_view source, std::string_view message) {}
  // One verbose-log line; only called while Verbose() is true.
  virtual void LogVerbose(std::string_view source, std::string_view message) {}
  // The crash-report facility: an exception that escaped a worker's turn.
  virtual void ReportException(std::string_view source, std::exception_ptr error) {}
};

// The sink in use; a no-op sink until SetNetLog installs another. The sink must outlive every
// server and worker that may still write to it.
TNetLog& NetLog();
// Installs `log` (nullptr: back to the no-op sink).
void SetNetLog(TNetLog* log);

}  // namespace kelvane
