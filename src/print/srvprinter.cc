/*
 * Keeps the operator's view of the print spool and passes his actions on to it. Two timer rounds
 * feed the view: one lets the spool look for new files, the other copies the spool's lists into
 * the list boxes where they differ. Both end in Painted, which calls the repaint hook when the
 * spool's change count differs from the one last noted. View and the delete actions work from the
 * list boxes, so they act only on names shown there. The boxes and painted_ have no lock and
 * belong to the loop thread; Net_Print, which runs on workers, hands on the spool alone.
 */
#include "print/srvprinter.h"

#include <algorithm>

#include "platform/filenames.h"
#include "print/net_print.h"
#include "print/spool_files.h"

namespace kelvane {

namespace {

constexpr std::chrono::milliseconds kPollerInterval{4000};
constexpr std::chrono::milliseconds kSyncInterval{1000};

std::string JobsText(int count) {
  if (count == 0) return "No Jobs";
  if (count == 1) return "1 Job";
  return std::to_string(count) + " Jobs";
}

}  // namespace

TPrinterPanel PrinterPanel(const TPrinterInfo& printer) {
  TPrinterPanel panel;
  const std::string filename = printer.FileName();
  // Printers whose name begins with "S" report no state and cannot hand their jobs on.
  const bool s_printer = !filename.empty() && (filename[0] == 'S' || filename[0] == 's');
  panel.item_text = printer.file_prefix;
  panel.description = printer.description;
  panel.jobs = "(" + filename + ")  -> " + JobsText(printer.job_count);
  switch (printer.state) {
    case TPrinterState::IDLE:
      panel.state_line = "Ready to Print";
      panel.picture = 0;
      break;
    case TPrinterState::PRINT:
      panel.state_line = "Printing: " + printer.current_job;
      panel.picture = 1;
      break;
    case TPrinterState::OFF:
      panel.state_line = "Printer Offline";
      panel.picture = 2;
      break;
    case TPrinterState::ERROR:
      panel.state_line = "Paper Out / Printer Unplugged";
      panel.picture = 3;
      break;
    case TPrinterState::INIT:
      panel.state_line = s_printer ? "No Status Available" : "Waiting for Printer";
      panel.picture = s_printer ? 4 : 2;
      break;
  }
  // Returning here leaves last_poll and store_terminal empty, so neither is drawn for these
  // printers.
  if (s_printer) {
    panel.redirect_line = "Redirection Not Possible";
    return panel;
  }
  if (printer.state != TPrinterState::INIT && printer.state != TPrinterState::OFF) {
    panel.last_poll = "Last Poll: " + FormatClockTime(printer.last_status);
  }
  panel.redirect_line = printer.Redirected() ? "Redirect to : " + printer.redirect_prefix
                                             : "Printer is not redirected";
  const std::string& id = printer.port_id;
  // The first three characters are the store, the next three the terminal: "001002" gives 001 and
  // 002. The length test is needed because substr throws when its start lies beyond the end, as it
  // would for an id of two characters.
  panel.store_terminal = "Store: " + id.substr(0, std::min<size_t>(3, id.size())) +
                         " - Terminal: " + (id.size() > 3 ? id.substr(3, 3) : std::string());
  return panel;
}

TfSrvPrinter::TfSrvPrinter(EventLoop& loop, TPrintSpool::Options options)
    : loop_(loop), spool_(std::move(options)) {
  // The spool starts first, so that the copy made next already fills the list boxes before any
  // timer runs. No repaint hook can be set yet, so none is called.
  spool_.Startup();
  Timer1Timer();
}

TfSrvPrinter::~TfSrvPrinter() {
  // The timer callbacks hold a bare pointer to this object and must not outlive it.
  loop_.CancelTimer(poller_timer_);
  loop_.CancelTimer(sync_timer_);
}

void TfSrvPrinter::StartTimers() {
  // To be called once: a second call would overwrite the ids, and the destructor could cancel only
  // the later pair.
  poller_timer_ = loop_.AddTimer(kPollerInterval, [this] { NewFilesPollerTimer(); });
  sync_timer_ = loop_.AddTimer(kSyncInterval, [this] { Timer1Timer(); });
}

void TfSrvPrinter::Net_Print(TRxTx& rx) { NetPrint(rx, spool_); }

void TfSrvPrinter::NewFilesPollerTimer() {
  spool_.PollNewFiles();
  Painted(spool_.Changes());
}

void TfSrvPrinter::Timer1Timer() {
  // The count is read before the snapshot. A change that a worker makes in between then leaves the
  // count behind and is noticed in the next round; read afterwards, it would be marked as painted
  // while missing from the boxes.
  const uint64_t changes = spool_.Changes();
  TPrintSpool::Snapshot now = spool_.TakeSnapshot();
  bool lists_changed = false;
  if (lbPrintList_ != now.jobs) {
    lbPrintList_ = std::move(now.jobs);
    lists_changed = true;
  }
  if (lbPreparing_ != now.preparing) {
    lbPreparing_ = std::move(now.preparing);
    lists_changed = true;
  }
  // The poller may have noted the spool's change already; the list boxes changed only now.
  if (lists_changed && changes == painted_ && repaint_hook_) repaint_hook_();
  // Together with the test above this calls the hook at most once a round: with painted_ at 7 and
  // the count still 7, changed lists are reported above; with the count at 8, the call comes from
  // here.
  Painted(changes);
}

std::vector<TPrinterPanel> TfSrvPrinter::PrettyStatus() const {
  std::vector<TPrinterPanel> panels;
  for (const TPrinterInfo& p : spool_.Printers()) panels.push_back(PrinterPanel(p));
  return panels;
}

const std::vector<std::string>& TfSrvPrinter::Items(TListBox list) const {
  return list == TListBox::lbPrintList ? lbPrintList_ : lbPreparing_;
}

TViewResult TfSrvPrinter::View(TListBox list, const std::string& item) const {
  const std::vector<std::string>& items = Items(list);
  const std::string path = spool_.FullPath(item);
  // An item that has left the list box gets the same answer as a missing file, even if its file is
  // still there.
  if (!IsPlainName(item) || std::find(items.begin(), items.end(), item) == items.end() ||
      !FileExistsCi(path)) {
    return {true, "File does not exist: " + path};
  }
  // The file can vanish or grow past the limit after the check above; the exception then becomes
  // the text of the error box.
  try {
    return {false, ReadSpoolFile(path, kMaxJobBytes)};
  } catch (const EPrintSpool& e) {
    return {true, e.what()};
  }
}

void TfSrvPrinter::DeleteItems(TListBox list, std::vector<std::string> names,
                               std::string_view log_text) {
  std::vector<std::string>& items = ItemsOf(list);
  // Only what the list box shows, from its last item to its first.
  std::vector<std::string> order;
  // The index is tested before it is decremented, so it ends at 0 without wrapping. For a box of
  // A, B, C and the names A, C, X the order is C, A; X is ignored.
  for (size_t i = items.size(); i-- > 0;) {
    if (std::find(names.begin(), names.end(), items[i]) != names.end()) order.push_back(items[i]);
  }
  spool_.DeleteManually(list == TListBox::lbPrintList ? TPrintSpool::SpoolList::kPrintJobs
                                                      : TPrintSpool::SpoolList::kPreparing,
                        order, log_text);
  // Takes the items out at once instead of leaving them on show until the next Timer1 round.
  std::erase_if(items, [&](const std::string& item) {
    return std::find(order.begin(), order.end(), item) != order.end();
  });
}

void TfSrvPrinter::Delete(TListBox list, const std::vector<std::string>& selected) {
  DeleteItems(list, selected, "Manual job delete ");
}

void TfSrvPrinter::CancelAll(TListBox list) {
  DeleteItems(list, Items(list), "manual job delete ");
}

void TfSrvPrinter::btnClearAllClick() {
  CancelAll(TListBox::lbPrintList);
  CancelAll(TListBox::lbPreparing);
}

}  // namespace kelvane
