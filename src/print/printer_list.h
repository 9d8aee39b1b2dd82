#pragma once
// The printers of the shop as the print spool knows them: one TPrinterInfo per record of the
// printers table PRNTPORT.DBF, in table order, held by TPrinterList.
//
// PRNTPORT.DBF fields the spool reads (the others belong to the terminals):
//   FILENAME  C 8   the printer's name and the stem of its spool files ("KP1" -> "KP1.L00")
//   PORTDESC  C 40  description, shown and sent in STATUS GET
//   PORTID    C 10  store number (3 characters) then terminal number (3 characters)
//   REDIR     C 8   FILENAME of the printer that takes over this printer's jobs; blank: none
//
// Not thread-safe: every read and change happens under the spool's CS_Print.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// INIT after loading the table; IDLE, PRINT, ERROR, OFF as the printer's terminal reports them.
enum class TPrinterState { INIT, IDLE, PRINT, ERROR, OFF };

// "INIT", "IDLE", "PRINT", "ERROR" or "OFF", as STATUS GET sends it.
std::string_view StateWord(TPrinterState state);

struct TPrinterInfo {
  int job_count = 0;            // queued jobs whose names carry file_prefix
  std::string file_prefix;      // FILENAME in capitals + "."
  std::string description;      // PORTDESC
  std::string port_id;          // PORTID in capitals
  std::string redirect_prefix;  // REDIR in capitals + "." ("." alone: not redirected)
  std::string current_job;      // job file named by the last STATUS report
  TPrinterState state = TPrinterState::INIT;
  std::chrono::system_clock::time_point last_status;  // when the state was last set (shown)
  // The same moment on the monotonic clock: the printer's silence is measured from it, so a
  // wall clock set back or forward neither keeps a silent printer alive nor silences one.
  std::chrono::steady_clock::time_point last_heard;

  // FILENAME as the table holds it (the prefix without its ".").
  std::string FileName() const;
  bool Redirected() const { return redirect_prefix != "."; }
};

// The file prefix of a spool file: the name up to and including its first "." ("KP1.012" ->
// "KP1."); a name without "." gives ".".
std::string SpoolPrefix(std::string_view name);

class TPrinterList {
 public:
  int Count() const { return static_cast<int>(printers_.size()); }
  TPrinterInfo& operator[](int i) { return printers_[static_cast<size_t>(i)]; }
  const TPrinterInfo& operator[](int i) const { return printers_[static_cast<size_t>(i)]; }
  const std::vector<TPrinterInfo>& Entries() const { return printers_; }
  std::vector<TPrinterInfo>& Entries() { return printers_; }

  // The printer whose file prefix equals `prefix`, or null.
  TPrinterInfo* Find(std::string_view prefix);
  const TPrinterInfo* Find(std::string_view prefix) const;

  // Exactly n entries: surplus ones are removed from the front, new ones appended.
  void Resize(int n);

 private:
  std::vector<TPrinterInfo> printers_;
};

}  // namespace kelvane
