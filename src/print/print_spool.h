#pragma once
// TPrintSpool: the print-job spool between the terminals. The server drives no printer: a
// terminal that wants to print asks for a preparation file, writes its print data into it in the
// data folder's "Print" folder and submits it; the spool renames it into a queued job file of the
// target printer, logs it in the day's log and broadcasts "PRINT¦<printer>". The terminal that
// owns the printer polls NEXT, fetches the content, prints it and reports its printer's state
// (PRINTING, COMPLETE, ERROR, OFFLINE). A printer that falls silent for more than 15 seconds, or
// reports ERROR or OFFLINE, has its jobs handed to its redirection target (REDIR of
// PRNTPORT.DBF), following a chain of targets until one is alive.
//
// State: the printer list, the print job list (queued jobs, oldest first), the preparing list
// (preparation files handed out and not yet submitted or dropped), the job counter and the
// preparation counter (0 to 99, one step per name tried). File names in the lists are in
// capitals, without folder; on disk they are matched without regard to case.
//
// Threads: the PRINT sub-commands run on connection workers, several at a time; the poller and
// the operator's actions on the main thread. CS_Print guards both lists, the printer list, every
// printer entry and both counters; it is held for the whole of REQUEST, PRINT, NEXT (but its
// IDLE renewal), STATUS GET, DELETE, LoadPrinters' update and each step of the poller. While it
// is held nothing else is locked but the broadcast queues (PRINT) and the status log.
//
// Names handed in here are trimmed, in capitals and plain names of the print folder (the PRINT
// service checks them).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "print/printer_list.h"

namespace kelvane {

// Job and preparation names per counter: "00" to "99".
inline constexpr int kSpoolNumbers = 100;
// A preparation file untouched for longer than this may be handed out again.
inline constexpr std::chrono::minutes kPreparationReuseAge{10};
// A printer whose terminal has not polled or reported for longer than this is silent.
inline constexpr std::chrono::seconds kPrinterSilence{15};
// CONTENT and View read at most this much of a job.
inline constexpr int64_t kMaxJobBytes = 64LL << 20;

// "hh:nn:ss" of a moment, local time.
std::string FormatClockTime(std::chrono::system_clock::time_point t);

class TPrintSpool {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;
  // Ages and silences are measured on the monotonic clock; the wall clock is only for the times
  // shown and written (job logs, STATUS GET, the view).
  using Instant = std::chrono::steady_clock::time_point;
  using MonotonicClock = std::function<Instant()>;

  struct Options {
    std::string data_path;                            // PRNTPORT.DBF and the "Print" folder
    std::function<void(std::string_view)> broadcast;  // a line to every broadcast terminal
    Clock clock;                                      // empty: the system clock
    MonotonicClock monotonic_clock;                   // empty: std::chrono::steady_clock
  };

  enum class SubmitOutcome {
    kOk,        // queued (or, for a printer not in the table, logged and deleted)
    kMissing,   // no such file in the print folder
    kNoNumber,  // all 100 job numbers of the printer are taken
    kFailed,    // a file could not be read, written or renamed: `text` says which and why
  };
  struct SubmitResult {
    SubmitOutcome outcome;
    std::string text;  // kMissing, kNoNumber: the file's full path; kFailed: the message
  };

  // The spool lists at one moment, for the operator's view.
  struct Snapshot {
    std::vector<std::string> jobs, preparing;
    std::vector<TPrinterInfo> printers;
  };

  enum class SpoolList { kPrintJobs, kPreparing };

  explicit TPrintSpool(Options options);
  TPrintSpool(const TPrintSpool&) = delete;
  TPrintSpool& operator=(const TPrintSpool&) = delete;

  // Start-up: LoadPrinters, then every job file "*.0*" already in the print folder (names
  // beginning with "S" or "s" left alone) is queued for its printer; one whose prefix names no
  // printer is deleted, unless the printers table could not be read.
  void Startup();

  // Reloads the printers table: one entry per record, every printer INIT with the current time,
  // job counts recounted from the print job list. Returns the failure text ("" on success); on
  // failure the printer list stays as it was.
  std::string LoadPrinters();

  // REQUEST: a new preparation file "<printer>.Lnn"; nullopt when none of the 100 names is free
  // (a name is free when no file has it or its file is older than 10 minutes).
  std::optional<std::string> Request(const std::string& printer);
  // PRINT: submits a file as a job and broadcasts "PRINT¦<name before its first '.'>".
  SubmitResult Submit(const std::string& file);
  // DELETE: drops a preparation file from the preparing list; the file stays.
  void DropPreparing(const std::string& file);
  // NEXT: the first queued job that `printer` is to print ("" for none). Jobs whose files have
  // vanished on the way are dropped. An empty answer renews the printer as STATUS IDLE does.
  std::string Next(const std::string& printer);
  // CONTENT: the file's lines. Raises EPrintSpool.
  std::vector<std::string> Content(const std::string& file) const;
  // STATUS <word> <printer> <file>: a terminal reports. An unknown printer reloads the printers
  // table first; still unknown, or an unknown word, changes nothing.
  void Status(const std::string& word, const std::string& printer, const std::string& file);
  // STATUS GET: "FILENAME¦PORTDESC¦PORTID¦<target's PORTDESC>¦<state>¦<job>¦hh:nn:ss¦<count>"
  // per printer, in table order.
  std::vector<std::string> StatusLines() const;

  // One round of the new-files poller: job files "*.0??" that appeared in the print folder
  // without PRINT are queued; queued jobs whose files are gone are dropped.
  void PollNewFiles();

  // The operator deletes files of one list: each name leaves the list, its file is deleted and,
  // for the print job list, its printer's count drops when it was queued, with the status-log
  // line `log_text` + the new count. Names are handled in the order given.
  void DeleteManually(SpoolList list, const std::vector<std::string>& names,
                      std::string_view log_text);

  Snapshot TakeSnapshot() const;
  std::vector<std::string> PrintJobs() const;
  std::vector<std::string> Preparing() const;
  std::vector<TPrinterInfo> Printers() const;

  const std::string& PrintFolder() const { return print_folder_; }
  // The print folder + name.
  std::string FullPath(std::string_view name) const;
  TimePoint CurrentTime() const { return clock_(); }
  // Grows with every change the view shows: the view repaints when it moved.
  uint64_t Changes() const { return changes_.load(); }

 private:
  struct PrinterRecord {
    std::string file_prefix, description, port_id, redirect_prefix;
  };

  // REQUIRES: CS_Print held (all below).
  void AddJob(const std::string& name, TPrinterInfo& printer);
  // Removes the job at `index`; the new count of its printer, or nullopt without printer.
  std::optional<int> RemoveJobAt(size_t index);
  bool Live(const TPrinterInfo& printer, Instant now) const;
  const TPrinterInfo* Resolve(const TPrinterInfo& printer, Instant now) const;
  std::vector<std::string> ServedPrefixes(const std::string& printer, Instant now) const;
  SubmitResult AcceptJob(const std::string& file);
  // Sets the state of a known printer from a STATUS word (index into the word list).
  void ApplyStatus(TPrinterInfo& printer, int word, const std::string& file);
  void Changed() { changes_.fetch_add(1); }

  const std::string data_path_;
  const std::string print_folder_;
  const std::function<void(std::string_view)> broadcast_;
  const Clock clock_;
  const MonotonicClock monotonic_;

  mutable std::mutex cs_print_;  // CS_Print
  TPrinterList printers_;
  std::vector<std::string> jobs_;       // the print job list, oldest first
  std::vector<std::string> preparing_;  // the preparing list
  int job_counter_ = 0;                 // nn of the next job name tried
  int preparation_counter_ = 0;         // nn of the next preparation name tried
  std::atomic<uint64_t> changes_{0};
};

}  // namespace kelvane
