/*
 * Keeps the in-memory lists in step with the files of the print folder and decides which printer
 * may take which job. A name enters the preparing list in Request, is logged and renamed into the
 * job list by Submit and AcceptJob, is offered by Next, and leaves on COMPLETE, on the operator's
 * deletion or when its file is found gone. The file prefix ties a job to its printer entry, whose
 * job_count moves with the list in AddJob and RemoveJobAt. cs_print_ is not recursive, so Startup,
 * Next and Status call methods that lock it only while they do not hold it.
 */
#include "print/print_spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dbf/tabledataset.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "print/spool_files.h"
#include "server/net/requestframe.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

// localtime_r fills the caller's own tm; localtime's shared buffer could be overwritten by another
// connection worker.
std::tm LocalTm(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string TwoDigits(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", n % 100);
  return buf;
}

// The day's job log: "yyyymmdd.plg".
std::string DayLogName(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTm(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.plg", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The name with its extension (from the last ".") replaced by `ext`.
std::string WithExtension(const std::string& name, std::string_view ext) {
  // "KP1.L07" with ".003" becomes "KP1.003"; a name without a dot just gets `ext` appended.
  const size_t dot = name.rfind('.');
  std::string out = dot == std::string::npos ? name : name.substr(0, dot);
  out += ext;
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Removes the first match only, and a name that is not listed is no error. Callers must keep each
// name listed once.
void Erase(std::vector<std::string>& list, const std::string& name) {
  auto it = std::find(list.begin(), list.end(), name);
  if (it != list.end()) list.erase(it);
}

// The words of STATUS, in the order ApplyStatus knows them.
enum StatusWord { kIdle, kPrinting, kError, kOffline, kComplete };

// The trace points of PRINT (verbose log, no source name).
void Trace(std::string_view point) { LogVerbose("", point); }

}  // namespace

std::string FormatClockTime(std::chrono::system_clock::time_point t) {
  const std::tm tm = LocalTm(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// data_path_ is declared before print_folder_ in the class and so is initialised first;
// print_folder_ must read the member, because options.data_path has already been moved from.
TPrintSpool::TPrintSpool(Options options)
    : data_path_(std::move(options.data_path)),
      print_folder_(ResolveName(data_path_, "Print")),
      broadcast_(std::move(options.broadcast)),
      clock_(options.clock ? std::move(options.clock)
                           : [] { return std::chrono::system_clock::now(); }),
      monotonic_(options.monotonic_clock ? std::move(options.monotonic_clock)
                                         : [] { return std::chrono::steady_clock::now(); }) {}

std::string TPrintSpool::FullPath(std::string_view name) const {
  return JoinPath(print_folder_, name);
}

void TPrintSpool::Startup() {
  const bool loaded = LoadPrinters().empty();
  std::lock_guard lock(cs_print_);
  jobs_.clear();
  // LoadPrinters has just counted against the old job list. With that list cleared the counts
  // restart at zero, and AddJob raises them again file by file.
  for (TPrinterInfo& p : printers_.Entries()) p.job_count = 0;
  for (const std::string& name : FindFiles(print_folder_, "*.0*")) {
    if (name[0] == 'S' || name[0] == 's') continue;
    // Prefixes in the printer list are in capitals and are compared exactly, so the name is raised
    // before the search; the deletion below uses the name as found on disk.
    const std::string upper = UpperCase(name);
    TPrinterInfo* printer = printers_.Find(SpoolPrefix(upper));
    if (printer != nullptr) {
      AddJob(upper, *printer);
    } else if (loaded) {
      // A job of a printer that is no longer in the table would never be printed.
      DeleteFileCi(FullPath(name));
    }
  }
  Changed();
}

std::string TPrintSpool::LoadPrinters() {
  // The table is read before CS_Print is taken: the terminals are not held up by the file work.
  std::vector<PrinterRecord> records;
  // Declared outside the try block so that the handler can still close it.
  TableDataSet ds;
  try {
    ds.SetDatabaseName(data_path_);
    ds.SetTableName("PRNTPORT.DBF");
    ds.SetExclusive(false);
    ds.SetReadOnly(true);
    ds.SetExactCount(true);
    ds.Open();
    TableField& filename = ds.FieldByName("FILENAME");
    TableField& portdesc = ds.FieldByName("PORTDESC");
    TableField& portid = ds.FieldByName("PORTID");
    TableField& redir = ds.FieldByName("REDIR");
    for (ds.First(); !ds.Eof(); ds.Next()) {
      // The added dot makes prefixes exact: "KP1." does not match a job "KP10.001". A blank REDIR
      // becomes ".", which Redirected() reads as no redirection.
      records.push_back(PrinterRecord{
          UpperCase(Trim(filename.AsString())) + ".", std::string(Trim(portdesc.AsString())),
          UpperCase(Trim(portid.AsString())), UpperCase(Trim(redir.AsString())) + "."});
    }
    ds.Close();
  } catch (const std::exception& e) {
    // Closing may fail as well; that second error is swallowed so that the first one is the one
    // reported.
    try {
      ds.Close();
    } catch (const std::exception&) {
    }
    const std::string message = std::string("LoadPrinters - ") + e.what();
    WriteStatus("???", message);
    return message;
  }

  std::lock_guard lock(cs_print_);
  const TimePoint now = clock_();
  const Instant heard = monotonic_();
  // Entries are reused by position, so the loop below must set every field. Resizing may also move
  // entries: no TPrinterInfo pointer may be kept after cs_print_ is released.
  printers_.Resize(static_cast<int>(records.size()));
  for (size_t i = 0; i < records.size(); ++i) {
    TPrinterInfo& p = printers_[static_cast<int>(i)];
    p.file_prefix = records[i].file_prefix;
    p.description = records[i].description;
    p.port_id = records[i].port_id;
    p.redirect_prefix = records[i].redirect_prefix;
    p.state = TPrinterState::INIT;
    p.current_job.clear();
    p.last_status = now;
    // INIT counts as live, so a reload gives every printer a fresh 15 seconds before its jobs are
    // redirected.
    p.last_heard = heard;
    // The job list survives a reload while entries may change places, so counts are taken anew:
    // KP1.001, KP1.002 and KP10.003 give "KP1." a count of 2.
    p.job_count = static_cast<int>(std::count_if(jobs_.begin(), jobs_.end(), [&](const auto& j) {
      return j.compare(0, p.file_prefix.size(), p.file_prefix) == 0;
    }));
  }
  Changed();
  return {};
}

void TPrintSpool::AddJob(const std::string& name, TPrinterInfo& printer) {
  jobs_.push_back(name);
  ++printer.job_count;
}

std::optional<int> TPrintSpool::RemoveJobAt(size_t index) {
  // Looked up before the erase, which destroys the name it is found by. A reload may have dropped
  // the printer; the job then still leaves the list. `index` must be below jobs_.size().
  TPrinterInfo* printer = printers_.Find(SpoolPrefix(jobs_[index]));
  jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(index));
  if (printer == nullptr) return std::nullopt;
  return --printer->job_count;
}

std::optional<std::string> TPrintSpool::Request(const std::string& printer) {
  std::lock_guard lock(cs_print_);
  const TimePoint now = clock_();
  // One full round at most. The counter is shared by all printers: at 99 "KP1.L99" is tried, then
  // it wraps to 0. It steps before the tests, so the next request does not start with a name just
  // refused.
  for (int attempt = 0; attempt < kSpoolNumbers; ++attempt) {
    const std::string name = printer + ".L" + TwoDigits(preparation_counter_);
    preparation_counter_ = (preparation_counter_ + 1) % kSpoolNumbers;
    const std::string path = FullPath(name);
    const auto modified = SpoolFileModified(path);
    // A file exactly 10 minutes old still blocks its name; only an older one is overwritten.
    if (modified && now - *modified <= kPreparationReuseAge) continue;
    if (!WritePreparationFile(path)) continue;
    // A name handed out again (its terminal never submitted it) is listed once.
    Erase(preparing_, name);
    preparing_.push_back(name);
    Changed();
    return name;
  }
  return std::nullopt;
}

TPrintSpool::SubmitResult TPrintSpool::Submit(const std::string& file) {
  Trace("CS_Print.Enter");
  SubmitResult result;
  {
    std::lock_guard lock(cs_print_);
    Trace("Preparing.IndexOf");
    // Done before the checks, so the name leaves the preparing list even when the submission is
    // then refused.
    Erase(preparing_, file);
    // Only a printer's spool file becomes a job: the day's log or any other file of the folder
    // is, to PRINT, a file that does not exist.
    if (!IsSpoolFileName(file) || !FileExistsCi(FullPath(file))) {
      result = {SubmitOutcome::kMissing, FullPath(file)};
    } else {
      Trace("PrintPrintFile");
      result = AcceptJob(file);
    }
    Trace("fSrvMain.BroadCast");
    // Sent whatever the outcome: "KP1.L07" gives "PRINT¦KP1". The lock is still held, so a
    // terminal that polls at once waits and then sees the finished list. The callback must not
    // call a locking method of the spool, or it would deadlock.
    if (broadcast_) broadcast_(std::string("PRINT") + kSep + TextBefore(file, "."));
    Changed();
  }
  Trace("CS_Print.Leave");
  return result;
}

TPrintSpool::SubmitResult TPrintSpool::AcceptJob(const std::string& file) {
  const std::string path = FullPath(file);
  std::string job;
  try {
    // Every submitted job is in the day's log, also one then refused for want of a number.
    const std::string log = FullPath(DayLogName(clock_()));
    if (SpoolEntryExists(log)) WriteStatus("", path + " " + std::to_string(SpoolFileSize(path)));
    // The returned value is kept so that UndoJobLog can take the entry back if the rename fails.
    const int64_t log_size = AppendJobToLog(log, path);
    // With the counter at 7, "KP1.L12" tries "KP1.007", then "KP1.008" if that exists. The folder
    // is asked rather than the job list, since a file there may not be listed. After 100 taken
    // names `job` stays empty and the submitted file keeps its name.
    for (int attempt = 0; attempt < kSpoolNumbers && job.empty(); ++attempt) {
      const std::string candidate = WithExtension(file, ".0" + TwoDigits(job_counter_));
      job_counter_ = (job_counter_ + 1) % kSpoolNumbers;
      if (!SpoolEntryExists(FullPath(candidate))) job = candidate;
    }
    if (job.empty()) return {SubmitOutcome::kNoNumber, path};
    if (!RenameFileCi(path, FullPath(job))) {
      // The text is built before UndoJobLog runs, because its file work could overwrite errno.
      const std::string message =
          "Cannot rename " + path + " to " + FullPath(job) + ": " + std::strerror(errno);
      if (!UndoJobLog(log, log_size)) {
        throw EPrintSpool(message + "; " + log + " keeps the job");
      }
      throw EPrintSpool(message);
    }
  } catch (const EPrintSpool& e) {
    // Failures raised by the file helpers and by the rename above both end here, so the caller
    // gets a result and no EPrintSpool.
    WriteStatus("???", std::string("Net_Print - ") + e.what());
    return {SubmitOutcome::kFailed, e.what()};
  }

  TPrinterInfo* printer = printers_.Find(SpoolPrefix(job));
  if (printer == nullptr) {
    // No printer would ever take it: the job stays in the log only.
    if (!DeleteFileCi(FullPath(job))) {
      WriteStatus("???",
                  "Net_Print - Cannot delete " + FullPath(job) + ": " + std::strerror(errno));
    }
  } else if (!Contains(jobs_, job)) {
    // (A finished job whose file was still there may have been taken up again by the poller
    // under the same name: the name is listed once, and dropped when its file goes.)
    AddJob(job, *printer);
  }
  return {SubmitOutcome::kOk, {}};
}

void TPrintSpool::DropPreparing(const std::string& file) {
  std::lock_guard lock(cs_print_);
  Erase(preparing_, file);
  Changed();
}

// INIT, IDLE and PRINT are live up to and including 15 seconds of silence; ERROR and OFF are dead
// at once, however recent the report.
bool TPrintSpool::Live(const TPrinterInfo& printer, Instant now) const {
  if (printer.state == TPrinterState::ERROR || printer.state == TPrinterState::OFF) return false;
  return now - printer.last_heard <= kPrinterSilence;
}

// Follows redirections to the first live printer, which may be the starting one. With KP1 and KP2
// both silent and pointing at each other, the walk visits KP2, then KP1, meets KP2 again and
// returns null. Each step adds a new entry to `visited`, so the walk ends.
const TPrinterInfo* TPrintSpool::Resolve(const TPrinterInfo& printer, Instant now) const {
  std::vector<const TPrinterInfo*> visited;
  const TPrinterInfo* current = &printer;
  for (;;) {
    if (Live(*current, now)) return current;
    if (!current->Redirected()) return nullptr;
    const TPrinterInfo* target = printers_.Find(current->redirect_prefix);
    // A loop of redirections ends without a printer: those jobs wait.
    if (target == nullptr || std::find(visited.begin(), visited.end(), target) != visited.end()) {
      return nullptr;
    }
    visited.push_back(target);
    current = target;
  }
}

std::vector<std::string> TPrintSpool::ServedPrefixes(const std::string& printer,
                                                     Instant now) const {
  // A printer may take its own jobs whatever its recorded state, because the poll itself comes
  // from its terminal.
  std::vector<std::string> prefixes{printer + "."};
  const TPrinterInfo* self = printers_.Find(prefixes[0]);
  if (self == nullptr) return prefixes;
  for (const TPrinterInfo& other : printers_.Entries()) {
    // The address comparison works because both pointers lead into printers_. If KP1 is silent and
    // redirects to a live KP2, KP2 serves "KP2." and "KP1."; a KP2 in ERROR takes over nothing.
    if (&other != self && Resolve(other, now) == self) prefixes.push_back(other.file_prefix);
  }
  return prefixes;
}

std::string TPrintSpool::Next(const std::string& printer) {
  std::string answer;
  {
    std::lock_guard lock(cs_print_);
    if (!jobs_.empty()) {
      const std::vector<std::string> served = ServedPrefixes(printer, monotonic_());
      // The index moves on only past a job of another printer; after a removal the next job
      // already stands at i.
      for (size_t i = 0; i < jobs_.size();) {
        if (!Contains(served, SpoolPrefix(jobs_[i]))) {
          ++i;
          continue;
        }
        if (FileExistsCi(FullPath(jobs_[i]))) {
          // The job stays listed until COMPLETE, so a repeated poll before that can get the same
          // name again.
          answer = jobs_[i];
          break;
        }
        // Its file was removed outside the server: nobody will print it any more.
        const std::optional<int> count = RemoveJobAt(i);
        WriteStatus("???", "PRINT_Next " + std::to_string(count.value_or(0)));
        Changed();
      }
    }
  }
  // A poll that finds nothing shows the printer's terminal is alive, as a report of IDLE would.
  if (answer.empty()) Status("IDLE", printer, "");
  return answer;
}

// Takes no lock: it uses only the constant folder path and the disk, so reading a large job holds
// up no other request.
std::vector<std::string> TPrintSpool::Content(const std::string& file) const {
  std::vector<std::string> lines;
  SplitBlockLines(ReadSpoolFile(FullPath(file), kMaxJobBytes), lines);
  return lines;
}

void TPrintSpool::ApplyStatus(TPrinterInfo& printer, int word, const std::string& file) {
  switch (word) {
    case kIdle:
    case kComplete:
      printer.state = TPrinterState::IDLE;
      break;
    case kPrinting:
      printer.state = TPrinterState::PRINT;
      break;
    case kError:
      printer.state = TPrinterState::ERROR;
      break;
    case kOffline:
      printer.state = TPrinterState::OFF;
      break;
  }
  if (word == kComplete) {
    auto it = std::find(jobs_.begin(), jobs_.end(), file);
    // The count that drops is that of the printer in the job's name: when KP2 completes the
    // redirected KP1.003, KP1's count falls. A repeated COMPLETE finds nothing and changes no
    // count.
    if (it != jobs_.end()) RemoveJobAt(static_cast<size_t>(it - jobs_.begin()));
  }
  printer.current_job = word == kComplete ? std::string() : file;
  printer.last_status = clock_();
  printer.last_heard = monotonic_();
  Changed();
}

void TPrintSpool::Status(const std::string& word, const std::string& printer,
                         const std::string& file) {
  // The list must keep the order of StatusWord, since the index is used as its value: "ERROR" is
  // 2, kError. A negative index means an unknown word, which does not renew the printer either.
  const int w = MatchToken(word, {"IDLE", "PRINTING", "ERROR", "OFFLINE", "COMPLETE"});
  const std::string prefix = printer + ".";
  {
    std::lock_guard lock(cs_print_);
    if (TPrinterInfo* p = printers_.Find(prefix)) {
      if (w >= 0) ApplyStatus(*p, w, file);
      return;
    }
  }
  // A printer this list does not know may have been added to the table since it was loaded.
  LoadPrinters();
  // The search is repeated because the reload may have moved the entries. It has also set every
  // printer back to INIT, not just the one reporting.
  std::lock_guard lock(cs_print_);
  if (TPrinterInfo* p = printers_.Find(prefix)) {
    if (w >= 0) ApplyStatus(*p, w, file);
  }
}

std::vector<std::string> TPrintSpool::StatusLines() const {
  std::lock_guard lock(cs_print_);
  std::vector<std::string> lines;
  for (const TPrinterInfo& p : printers_.Entries()) {
    // A target missing from the table leaves its description empty, but the field is still sent,
    // so every line has eight fields.
    const TPrinterInfo* target = p.Redirected() ? printers_.Find(p.redirect_prefix) : nullptr;
    const std::string none;
    const std::string& target_description = target != nullptr ? target->description : none;
    std::string line = p.FileName();
    for (std::string_view part : {std::string_view(p.description), std::string_view(p.port_id),
                                  std::string_view(target_description), StateWord(p.state),
                                  std::string_view(p.current_job)}) {
      line += kSep;
      line += part;
    }
    line += kSep + FormatClockTime(p.last_status) + kSep + std::to_string(p.job_count);
    lines.push_back(std::move(line));
  }
  return lines;
}

void TPrintSpool::PollNewFiles() {
  {
    std::lock_guard lock(cs_print_);
    for (const std::string& name : FindFiles(print_folder_, "*.0??")) {
      // Names beginning with "S" are left alone as in Startup; one beginning with "." would have
      // the bare prefix ".".
      if (name[0] == '.' || name[0] == 'S' || name[0] == 's') continue;
      const std::string upper = UpperCase(name);
      if (Contains(jobs_, upper) || Contains(preparing_, upper)) continue;
      TPrinterInfo* printer = printers_.Find(SpoolPrefix(upper));
      if (printer == nullptr) continue;
      AddJob(upper, *printer);
      WriteStatus("VCL", "NewFilesPollerTimer + " + std::to_string(printer->job_count));
      Changed();
    }
  }
  {
    // The lock is taken anew for the second step, so that waiting requests can get in between the
    // two.
    std::lock_guard lock(cs_print_);
    // Runs backwards so that a removal shifts only entries already checked. With three jobs i is
    // 2, 1, 0, and the test before the decrement ends the loop without using a wrapped index.
    for (size_t i = jobs_.size(); i-- > 0;) {
      if (FileExistsCi(FullPath(jobs_[i]))) continue;
      const std::optional<int> count = RemoveJobAt(i);
      WriteStatus("VCL", "NewFilesPollerTimer - " + std::to_string(count.value_or(0)));
      Changed();
    }
  }
}

void TPrintSpool::DeleteManually(SpoolList list, const std::vector<std::string>& names,
                                 std::string_view log_text) {
  std::lock_guard lock(cs_print_);
  for (const std::string& name : names) {
    // The name becomes part of a path that is deleted below, so a name that could lead out of the
    // print folder is skipped.
    if (!IsPlainName(name)) continue;
    if (list == SpoolList::kPrintJobs) {
      // Looked up apart from RemoveJobAt so that the log line with the current count is written
      // even when the job had already left the list.
      TPrinterInfo* printer = printers_.Find(SpoolPrefix(name));
      auto it = std::find(jobs_.begin(), jobs_.end(), name);
      // The list box may still show a job that has already left the list (COMPLETE): its
      // printer's count must not drop twice.
      if (it != jobs_.end()) RemoveJobAt(static_cast<size_t>(it - jobs_.begin()));
      if (printer != nullptr) {
        WriteStatus("VCL", std::string(log_text) + std::to_string(printer->job_count));
      }
    } else {
      Erase(preparing_, name);
    }
    DeleteFileCi(FullPath(name));  // it may be gone already
  }
  Changed();
}

TPrintSpool::Snapshot TPrintSpool::TakeSnapshot() const {
  std::lock_guard lock(cs_print_);
  // All three are copied under one lock, so the counts agree with the job list; separate calls to
  // the getters below could straddle a change.
  return Snapshot{jobs_, preparing_, printers_.Entries()};
}

std::vector<std::string> TPrintSpool::PrintJobs() const {
  std::lock_guard lock(cs_print_);
  return jobs_;
}

std::vector<std::string> TPrintSpool::Preparing() const {
  std::lock_guard lock(cs_print_);
  return preparing_;
}

std::vector<TPrinterInfo> TPrintSpool::Printers() const {
  std::lock_guard lock(cs_print_);
  return printers_.Entries();
}

}  // namespace kelvane
