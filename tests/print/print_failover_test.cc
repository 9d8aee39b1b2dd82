// Which printer prints which job: a silent printer's jobs go along its redirection to a live
// printer, ERROR and OFFLINE hand them on at once, a loop of redirections ends without a printer.
// Jobs that appear or vanish outside the server are taken up and dropped by the poller and NEXT,
// and a start of the spool queues the job files it finds.

#include <filesystem>

#include "print/print_fixture.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;
using std::chrono::seconds;

TEST_F(PrintServerTest, SilentPrinterHandsItsJobsToItsTargetAfterFifteenSeconds) {
  const std::string job = SubmitJob("KP2", "for the bar");
  ASSERT_EQ(job, "KP2.L00");
  // KP1 polls every 5 seconds; KP2 has not been heard of since the table was loaded.
  for (int t = 5; t <= 15; t += 5) {
    Pass(seconds(5));
    EXPECT_EQ(NextFor("KP1"), "") << t << " s";  // 15 s is not yet silent
  }
  Pass(seconds(1));
  EXPECT_EQ(NextFor("KP1"), "KP2.000");
  EXPECT_EQ(NextFor("KP1"), "KP2.000");  // it stays queued until COMPLETE
  // Once KP2 reports again, its jobs are its own.
  EXPECT_EQ(Print({"STATUS", "IDLE", "KP2"}), Lines{OK});
  EXPECT_EQ(NextFor("KP1"), "");
  EXPECT_EQ(NextFor("KP2"), "KP2.000");
  // A printer's own jobs are always its own, also while they go to its target as well.
  Pass(seconds(16));
  EXPECT_EQ(Print({"STATUS", "IDLE", "KP1"}), Lines{OK});
  EXPECT_EQ(NextFor("KP1"), "KP2.000");
  EXPECT_EQ(NextFor("KP2"), "KP2.000");
}

// Silence is measured on the monotonic clock: a wall clock set back or forward after a
// printer's last report neither keeps it alive nor silences it.
TEST_F(PrintServerTest, SilenceIsMeasuredWhateverTheWallClockDoes) {
  const std::string job = SubmitJob("KP2", "for the bar");
  ASSERT_EQ(job, "KP2.L00");
  for (auto step : {-std::chrono::hours(1), std::chrono::hours(1)}) {
    EXPECT_EQ(Print({"STATUS", "IDLE", "KP2"}), Lines{OK});
    StepWallClock(step);
    Pass(seconds(15));
    EXPECT_EQ(NextFor("KP1"), "") << step.count() << " h: 15 s is not yet silent";
    Pass(seconds(1));
    EXPECT_EQ(NextFor("KP1"), "KP2.000") << step.count() << " h";
  }
}

TEST_F(PrintServerTest, ErrorAndOfflineRedirectAtOnce) {
  SubmitJob("KP2", "job");
  for (const char* word : {"ERROR", "OFFLINE"}) {
    EXPECT_EQ(Print({"STATUS", "IDLE", "KP2"}), Lines{OK});
    EXPECT_EQ(NextFor("KP1"), "") << word;
    EXPECT_EQ(Print({"STATUS", word, "KP2"}), Lines{OK});
    EXPECT_EQ(NextFor("KP1"), "KP2.000") << word;
  }
  // A target that is itself in ERROR takes nothing, even when it polls; its empty poll turns it
  // IDLE, and then it does.
  EXPECT_EQ(Print({"STATUS", "ERROR", "KP1"}), Lines{OK});
  EXPECT_EQ(NextFor("KP1"), "");
  EXPECT_NE(StatusOf("KP1").find(S + "Bar" + S + "IDLE" + S), std::string::npos);
  EXPECT_EQ(NextFor("KP1"), "KP2.000");
}

TEST_F(PrintServerTest, RedirectionChainsAndLoops) {
  SubmitJob("SLIP", "docket");  // SLIP.000: SLIP -> KP1 -> KP2
  SubmitJob("KP2", "bar");      // KP2.001: KP2 -> KP1 -> KP2 ...
  Pass(seconds(16));
  // Everybody silent: KP1's own poll cannot take KP2's job, since KP1 itself has been silent;
  // the loop KP2 -> KP1 -> KP2 ends without a printer, and so does SLIP's chain.
  EXPECT_EQ(NextFor("KP1"), "");
  // KP1's empty poll made it live: now both chains end at KP1.
  EXPECT_EQ(NextFor("KP1"), "SLIP.000");
  // With KP1 silent again and KP2 polling, SLIP's jobs travel the chain through KP1 to KP2.
  Pass(seconds(16));
  EXPECT_EQ(Print({"STATUS", "IDLE", "KP2"}), Lines{OK});
  EXPECT_EQ(NextFor("KP2"), "SLIP.000");
  EXPECT_EQ(NextFor("KP1"), "");  // KP2 is live: its job is its own
  EXPECT_EQ(Print({"STATUS", "COMPLETE", "KP2", "SLIP.000"}), Lines{OK});
  EXPECT_EQ(NextFor("KP2"), "KP2.001");
  EXPECT_EQ(Spool().PrintJobs(), Lines{"KP2.001"});
}

TEST_F(PrintServerTest, VanishedJobsAreDroppedWithTheirLogLines) {
  SubmitJob("KP1", "a");
  SubmitJob("KP1", "b");
  SubmitJob("KP2", "c");
  ASSERT_EQ(Spool().PrintJobs(), (Lines{"KP1.000", "KP1.001", "KP2.002"}));
  std::filesystem::remove(print_dir_ + "/KP1.000");
  EXPECT_EQ(NextFor("KP1"), "KP1.001");
  EXPECT_EQ(SourceOf("PRINT_Next 1"), "???") << Log();
  std::filesystem::remove(print_dir_ + "/KP1.001");
  std::filesystem::remove(print_dir_ + "/KP2.002");
  printer_->NewFilesPollerTimer();
  EXPECT_TRUE(Spool().PrintJobs().empty());
  EXPECT_EQ(SourceOf("NewFilesPollerTimer - 0"), "VCL") << Log();
  EXPECT_EQ(StatusOf("KP1").substr(StatusOf("KP1").rfind(S)), S + "0");
  EXPECT_EQ(StatusOf("KP2").substr(StatusOf("KP2").rfind(S)), S + "0");
}

TEST_F(PrintServerTest, PollerTakesUpJobFilesThatAppearFromOutside) {
  EXPECT_EQ(Print({"REQUEST", "KP1"})[0], "PRINT" + S + "KP1.L00");
  for (const char* name :
       {"kp1.050", "KP2.051", "SLIP.052", "slip.053", "ZZZ.054", ".0AB", "KP1.L01", "KP2.0512"}) {
    WriteBytes(print_dir_ + "/" + name, "\xA6Hby hand");
  }
  printer_->NewFilesPollerTimer();
  // "S" names and names of no printer stay where they are, unqueued. The folder lists its
  // names in byte order.
  EXPECT_EQ(Spool().PrintJobs(), (Lines{"KP2.051", "KP1.050"}));
  EXPECT_EQ(SourceOf("NewFilesPollerTimer + 1"), "VCL") << Log();
  for (const char* name : {"SLIP.052", "ZZZ.054"}) {
    EXPECT_TRUE(std::filesystem::exists(print_dir_ + "/" + name)) << name;
  }
  printer_->NewFilesPollerTimer();  // nothing twice
  EXPECT_EQ(Spool().PrintJobs(), (Lines{"KP2.051", "KP1.050"}));
  EXPECT_EQ(NextFor("KP1"), "KP1.050");
  EXPECT_EQ(Print({"CONTENT", "KP1.050"}), (Lines{"DATA", "\xA6Hby hand", S + "DATA", OK}));
  // Submitted with PRINT, an "S" file is queued like any other.
  EXPECT_EQ(Print({"PRINT", "SLIP.052"}), Lines{OK});
  EXPECT_EQ(Spool().PrintJobs(), (Lines{"KP2.051", "KP1.050", "SLIP.000"}));
}

TEST_F(PrintServerTest, StartQueuesTheJobFilesItFindsAndDeletesThoseOfNoPrinter) {
  for (const char* name : {"KP1.003", "kp2.004", "ZZZ.005", "SLIP.006", "KP1.L01"}) {
    WriteBytes(print_dir_ + "/" + name, "x");
  }
  StartSpool();
  EXPECT_EQ(Spool().PrintJobs(), (Lines{"KP1.003", "KP2.004"}));
  EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/ZZZ.005"));
  EXPECT_TRUE(std::filesystem::exists(print_dir_ + "/SLIP.006"));
  EXPECT_TRUE(std::filesystem::exists(print_dir_ + "/KP1.L01"));
  EXPECT_EQ(StatusOf("KP2").substr(StatusOf("KP2").rfind(S)), S + "1");
  EXPECT_EQ(NextFor("KP2"), "KP2.004");

  // Without a printers table nothing is deleted: the jobs wait for the table to come back.
  WriteBytes(print_dir_ + "/ZZZ.007", "x");
  std::filesystem::rename(data_ / "PRNTPORT.DBF", data_ / "PRNTPORT.OLD");
  StartSpool();
  EXPECT_TRUE(Spool().PrintJobs().empty());
  EXPECT_TRUE(std::filesystem::exists(print_dir_ + "/ZZZ.007"));
  std::filesystem::rename(data_ / "PRNTPORT.OLD", data_ / "PRNTPORT.DBF");
  EXPECT_EQ(Print({"REDIRECT"}), Lines{OK});
  printer_->NewFilesPollerTimer();
  EXPECT_EQ(Spool().PrintJobs(), (Lines{"KP1.003", "KP2.004"}));
}

}  // namespace
}  // namespace kelvane
