// The print-job window: each printer's panel texts, the list boxes that mirror the spool lists,
// and the operator's View, Delete and Cancel All.

#include <filesystem>

#include "print/print_fixture.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;

TEST(PrinterPanel, ShowsStateJobsRedirectionAndTerminal) {
  const auto at = std::chrono::system_clock::from_time_t(1'700'000'000);
  const std::string poll = "Last Poll: " + FormatClockTime(at);
  auto printer = [&](std::string prefix, TPrinterState state, int jobs, std::string redirect) {
    TPrinterInfo p;
    p.file_prefix = std::move(prefix);
    p.description = "Kitchen";
    p.port_id = "001002";
    p.redirect_prefix = std::move(redirect);
    p.current_job = "KP1.003";
    p.state = state;
    p.job_count = jobs;
    p.last_status = at;
    return p;
  };
  const std::string store = "Store: 001 - Terminal: 002";
  struct Case {
    TPrinterInfo printer;
    TPrinterPanel panel;
  } cases[] = {
      {printer("KP1.", TPrinterState::IDLE, 2, "KP2."),
       {"KP1.", "Kitchen", "(KP1)  -> 2 Jobs", "Ready to Print", 0, "Redirect to : KP2.", poll,
        store}},
      {printer("KP1.", TPrinterState::PRINT, 1, "."),
       {"KP1.", "Kitchen", "(KP1)  -> 1 Job", "Printing: KP1.003", 1, "Printer is not redirected",
        poll, store}},
      {printer("KP1.", TPrinterState::OFF, 0, "KP2."),
       {"KP1.", "Kitchen", "(KP1)  -> No Jobs", "Printer Offline", 2, "Redirect to : KP2.", "",
        store}},
      {printer("KP1.", TPrinterState::ERROR, 12, "KP2."),
       {"KP1.", "Kitchen", "(KP1)  -> 12 Jobs", "Paper Out / Printer Unplugged", 3,
        "Redirect to : KP2.", poll, store}},
      {printer("KP1.", TPrinterState::INIT, 0, "."),
       {"KP1.", "Kitchen", "(KP1)  -> No Jobs", "Waiting for Printer", 2,
        "Printer is not redirected", "", store}},
      {printer("slip.", TPrinterState::INIT, 0, "KP1."),
       {"slip.", "Kitchen", "(slip)  -> No Jobs", "No Status Available", 4,
        "Redirection Not Possible", "", ""}},
      {printer("SLIP.", TPrinterState::IDLE, 1, "KP1."),
       {"SLIP.", "Kitchen", "(SLIP)  -> 1 Job", "Ready to Print", 0, "Redirection Not Possible", "",
        ""}},
  };
  for (const Case& c : cases) {
    const TPrinterPanel got = PrinterPanel(c.printer);
    const TPrinterPanel& want = c.panel;
    const std::string what = c.printer.file_prefix + " " + std::string(StateWord(c.printer.state));
    EXPECT_EQ(got.item_text, want.item_text) << what;
    EXPECT_EQ(got.description, want.description) << what;
    EXPECT_EQ(got.jobs, want.jobs) << what;
    EXPECT_EQ(got.state_line, want.state_line) << what;
    EXPECT_EQ(got.picture, want.picture) << what;
    EXPECT_EQ(got.redirect_line, want.redirect_line) << what;
    EXPECT_EQ(got.last_poll, want.last_poll) << what;
    EXPECT_EQ(got.store_terminal, want.store_terminal) << what;
  }
}

TEST_F(PrintServerTest, ListBoxesViewDeleteAndCancelAll) {
  for (const char* data : {"one", "two", "three"}) SubmitJob("KP1", data);
  SubmitJob("KP2", "four");
  Print({"REQUEST", "KP1"});
  Print({"REQUEST", "SLIP"});
  const Lines jobs{"KP1.000", "KP1.001", "KP1.002", "KP2.003"};
  const Lines preparing{"KP1.L04", "SLIP.L05"};
  // The list boxes follow the spool lists at the next tick of Timer1.
  EXPECT_TRUE(printer_->Items(TListBox::lbPrintList).empty());
  printer_->Timer1Timer();
  EXPECT_EQ(printer_->Items(TListBox::lbPrintList), jobs);
  EXPECT_EQ(printer_->Items(TListBox::lbPreparing), preparing);
  EXPECT_EQ(printer_->PaintedChanges(), Spool().Changes());
  EXPECT_EQ(printer_->PrettyStatus().at(0).jobs, "(KP1)  -> 3 Jobs");

  EXPECT_EQ(printer_->View(TListBox::lbPrintList, "KP1.001").text, "\xA6Htwo");
  EXPECT_FALSE(printer_->View(TListBox::lbPrintList, "KP1.001").error);

  // Two selected jobs of KP1: both files go, KP1's count drops by two.
  printer_->Delete(TListBox::lbPrintList, {"KP1.000", "KP1.002"});
  EXPECT_EQ(printer_->Items(TListBox::lbPrintList), (Lines{"KP1.001", "KP2.003"}));
  EXPECT_EQ(Spool().PrintJobs(), (Lines{"KP1.001", "KP2.003"}));
  EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/KP1.000"));
  EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/KP1.002"));
  EXPECT_EQ(SourceOf("Manual job delete 2"), "VCL") << Log();
  EXPECT_EQ(SourceOf("Manual job delete 1"), "VCL") << Log();
  EXPECT_EQ(StatusOf("KP1").substr(StatusOf("KP1").rfind(S)), S + "1");
  // A selected preparation file: deleted, no count changes.
  printer_->Delete(TListBox::lbPreparing, {"SLIP.L05"});
  EXPECT_EQ(Spool().Preparing(), Lines{"KP1.L04"});
  EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/SLIP.L05"));

  // The list box still shows a job its printer has just completed (the spool list no longer
  // has it): deleting it removes the file, and the count does not drop a second time.
  Print({"STATUS", "COMPLETE", "KP1", "KP1.001"});
  ASSERT_EQ(printer_->Items(TListBox::lbPrintList), (Lines{"KP1.001", "KP2.003"}));
  printer_->Delete(TListBox::lbPrintList, {"KP1.001"});
  EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/KP1.001"));
  EXPECT_EQ(StatusOf("KP1").substr(StatusOf("KP1").rfind(S)), S + "0");

  // View of a file that has gone.
  std::filesystem::remove(print_dir_ + "/KP2.003");
  const TViewResult gone = printer_->View(TListBox::lbPrintList, "KP2.003");
  EXPECT_TRUE(gone.error);
  EXPECT_EQ(gone.text, "File does not exist: " + print_dir_ + "/KP2.003");

  // "Cancel all print jobs" empties both lists and the folder of their files.
  SubmitJob("KP2", "five");
  printer_->Timer1Timer();
  printer_->btnClearAllClick();
  EXPECT_TRUE(printer_->Items(TListBox::lbPrintList).empty());
  EXPECT_TRUE(printer_->Items(TListBox::lbPreparing).empty());
  EXPECT_TRUE(Spool().PrintJobs().empty());
  EXPECT_TRUE(Spool().Preparing().empty());
  EXPECT_EQ(SourceOf("manual job delete 0"), "VCL") << Log();
  for (const char* name : {"KP1.L04", "KP2.L06", "KP2.004"}) {
    EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/" + name)) << name;
  }
  EXPECT_EQ(StatusOf("KP2").substr(StatusOf("KP2").rfind(S)), S + "0");
}

}  // namespace
}  // namespace kelvane
