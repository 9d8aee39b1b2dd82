#pragma once
// TfSrvPrinter: the print-job window ("Print Job Status") as a model without a screen. It owns
// the print spool, runs its two timers on the main event loop and holds what the operator
// console shows on the "Printer Status" page:
//   PrettyStatus  one panel per printer, in printers-table order (the texts of PrinterPanel);
//   lbPrintList   mirror of the print job list, at most a second behind it;
//   lbPreparing   mirror of the preparing list, likewise;
// and the operator's actions on the two lists: View, Delete, Cancel All, and the button "Cancel
// all print jobs".
//
// Timers: NewFilesPoller (4000 ms) runs the spool's new-files poller; Timer1 (1000 ms) copies
// the spool lists into the list boxes.
//
// Threads: the PRINT service (NetPrint on the spool) runs on connection workers; everything else
// here runs on the main loop's thread. Workers only mark the view for repainting (the spool's
// change count).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "print/print_spool.h"
#include "server/net/rxtx.h"

namespace kelvane {

// One printer's panel: what is drawn in its 60-pixel item, left to right, top to bottom.
struct TPrinterPanel {
  std::string item_text;    // the file prefix ("KP1."), the list item's own text
  std::string description;  // PORTDESC, bold and underlined, at (48, 2)
  std::string jobs;         // "(KP1)  -> 2 Jobs", right behind the description
  std::string state_line;   // at (48, 18): "Ready to Print", "Printing: KP1.003", ...
  // The state picture at (6, 6): 0 ready, 1 printing, 2 offline or waiting, 3 error, 4 no status.
  int picture = 4;
  // At (48, 34): "Redirect to : KP2.", "Printer is not redirected", or for an "S" printer
  // "Redirection Not Possible".
  std::string redirect_line;
  std::string last_poll;       // at (248, 34): "Last Poll: hh:nn:ss"; empty: not drawn
  std::string store_terminal;  // at (248, 18): "Store: 001 - Terminal: 002"; empty: not drawn
};

// The panel of one printer, as PrettyStatusDrawItem draws it.
TPrinterPanel PrinterPanel(const TPrinterInfo& printer);

enum class TListBox { lbPrintList, lbPreparing };

// What View shows: the file's text in an information box, or, for a missing file, "File does
// not exist: <path>" in an error box.
struct TViewResult {
  bool error = false;
  std::string text;
};

class TfSrvPrinter {
 public:
  // FormCreate: the spool's start-up (printers table, job files already in the print folder).
  // The timers start with StartTimers.
  TfSrvPrinter(EventLoop& loop, TPrintSpool::Options options);
  ~TfSrvPrinter();  // stops the timers
  TfSrvPrinter(const TfSrvPrinter&) = delete;
  TfSrvPrinter& operator=(const TfSrvPrinter&) = delete;

  // NewFilesPoller every 4000 ms and Timer1 every 1000 ms on the loop.
  void StartTimers();

  // The PRINT service; any worker thread.
  void Net_Print(TRxTx& rx);

  TPrintSpool& Spool() { return spool_; }

  // --- Main loop thread only. ---
  void NewFilesPollerTimer();  // one round of the poller
  void Timer1Timer();          // list-box synchronisation

  std::vector<TPrinterPanel> PrettyStatus() const;
  const std::vector<std::string>& Items(TListBox list) const;
  // The spool's change count when the view was last brought up to date by Timer1 or the poller;
  // the console repaints when Spool().Changes() has moved past it.
  uint64_t PaintedChanges() const { return painted_; }
  // Called on the loop thread whenever the view was brought up to date with a change (the
  // operator console then shows it).
  void SetRepaintHook(std::function<void()> hook) { repaint_hook_ = std::move(hook); }

  // View: the whole file of `item` from the print folder.
  TViewResult View(TListBox list, const std::string& item) const;
  // Delete: every selected item of the list box, from the last to the first: its file is
  // deleted and it leaves the list box and the spool list ("Manual job delete <count>").
  void Delete(TListBox list, const std::vector<std::string>& selected);
  // Cancel All: Delete of every item ("manual job delete <count>").
  void CancelAll(TListBox list);
  // "Cancel all print jobs": Cancel All on lbPrintList, then on lbPreparing.
  void btnClearAllClick();

 private:
  void DeleteItems(TListBox list, std::vector<std::string> names, std::string_view log_text);
  std::vector<std::string>& ItemsOf(TListBox list) {
    return list == TListBox::lbPrintList ? lbPrintList_ : lbPreparing_;
  }

  EventLoop& loop_;
  TPrintSpool spool_;
  EventLoop::TimerId poller_timer_ = 0, sync_timer_ = 0;
  std::vector<std::string> lbPrintList_, lbPreparing_;  // the list boxes
  uint64_t painted_ = 0;
  std::function<void()> repaint_hook_;
  void Painted(uint64_t changes) {
    if (changes != painted_ && repaint_hook_) repaint_hook_();
    painted_ = changes;
  }
};

}  // namespace kelvane
