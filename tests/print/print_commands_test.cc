// The PRINT sub-commands through the dispatcher: replies and errors, a whole job's cycle with its
// broadcast and day log, the numbering of preparation and job files, hostile names and spool
// files that cannot be written.

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "platform/strutil.h"
#include "print/print_fixture.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;

TEST_F(PrintServerTest, SubCommandsAndTheirErrors) {
  const std::string missing = print_dir_ + "/KP1.L77";
  struct Case {
    std::string request;
    Lines reply;
  } cases[] = {
      {"PRINT", {"STAT" + S + "Syntax Error : PRINT"}},
      {"PRINT" + S + " ", {"STAT" + S + "Syntax Error : PRINT" + S}},
      {"PRINT" + S + "REQUEST", {"STAT" + S + "Syntax Error : PRINT" + S + "REQUEST"}},
      {"PRINT" + S + "NEXT" + S, {"STAT" + S + "Syntax Error : PRINT" + S + "NEXT" + S}},
      {"PRINT" + S + "PRINT", {"STAT" + S + "Syntax Error - Net_Print : PRINT" + S + "PRINT"}},
      {"PRINT" + S + "PRINT" + S + "kp1.l77",
       {"STAT" + S + "Net_Print - File does not exist - " + missing}},
      {"PRINT" + S + "Refresh", {"STAT" + S + "Unknown Command - \"REFRESH\""}},
      // Fields are trimmed and in capitals.
      {"PRINT" + S + " request " + S + " kp1 ", {"PRINT" + S + "KP1.L00", OK}},
      {"PRINT" + S + "DELETE" + S + "KP1.L00", {OK}},
      {"PRINT" + S + "NEXT" + S + "KP1", {"PRINT" + S, OK}},
      {"PRINT" + S + "STATUS" + S + "DANCING" + S + "KP1", {OK}},
      {"PRINT" + S + "REDIRECT", {OK}},
      {"PRINT" + S + "CONTENT" + S + "KP1.L77",
       {"STAT" + S + "Net_Print - File does not exist - " + missing}},
      // Nothing after PRINT on the command line: the sub-command is on the next line.
      {"B" + S + "20" + S + "C\r\nPRINT\r\nREQUEST" + S + "KP2\r\n", {"PRINT" + S + "KP2.L01", OK}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.request), c.reply) << c.request;
  // DELETE took KP1.L00 off the preparing list; the file stays.
  EXPECT_EQ(Spool().Preparing(), Lines{"KP2.L01"});
  EXPECT_TRUE(std::filesystem::exists(print_dir_ + "/KP1.L00"));
}

TEST_F(PrintServerTest, HostileNamesAreRefusedAndNothingOutsideThePrintFolderIsReached) {
  namespace fs = std::filesystem;
  WriteBytes(data_ / "Server.Ini", "[Net]\r\nSecret=hunter2\r\n");
  ASSERT_EQ(0, ::symlink("../Server.Ini", (print_dir_ + "/LINK.000").c_str()));
  ASSERT_EQ(0, ::symlink("../Server.Ini", (print_dir_ + "/KP1.L05").c_str()));
  // A name that is not a plain name of the print folder, or holds a control byte, is a file
  // that does not exist or a printer without a usable name; a control byte is never sent back.
  const std::string missing = "STAT" + S + "Net_Print - File does not exist - " + print_dir_ + "/";
  const std::string no_name = "STAT" + S + "Net_Print - Could not assign print file : ";
  const std::string absolute = data_ / "Server.Ini";
  struct Case {
    Lines fields;
    Lines reply;
  } cases[] = {
      {{"CONTENT", "../Server.Ini"}, {missing + "../SERVER.INI"}},
      {{"CONTENT", "..\\Server.Ini"}, {missing + "..\\SERVER.INI"}},
      {{"CONTENT", absolute}, {missing + UpperCase(absolute)}},
      {{"CONTENT", ".."}, {missing + ".."}},
      {{"CONTENT", "C:SERVER.INI"}, {missing + "C:SERVER.INI"}},
      {{"CONTENT", std::string("KP1.000\0/../../Server.Ini", 25)},
       {missing + "KP1.000?/../../SERVER.INI"}},
      {{"CONTENT", "KP1\x01.000"}, {missing + "KP1?.000"}},
      {{"PRINT", "../Server.Ini"}, {missing + "../SERVER.INI"}},
      {{"PRINT", "..\\PRNTPORT.DBF"}, {missing + "..\\PRNTPORT.DBF"}},
      {{"PRINT", "KP\rSTORE.L10"}, {missing + "KP?STORE.L10"}},
      {{"DELETE", "../PRNTPORT.DBF"}, {OK}},
      {{"DELETE", "KP\rSTORE.L10"}, {OK}},
      {{"REQUEST", "../KP1"}, {no_name}},
      {{"REQUEST", "/tmp/KP1"}, {no_name}},
      {{"REQUEST", "KP\rSTORE"}, {no_name}},
      {{"REQUEST", "KP1.X"}, {no_name}},
      {{"NEXT", "..\\KP1"}, {"PRINT" + S, OK}},
      {{"NEXT", "KP\x1B" "1"}, {"PRINT" + S, OK}},
      {{"STATUS", "PRINTING", "KP1", "../Server.Ini"}, {OK}},
      {{"STATUS", "PRINTING", "KP1", "KP1.0\r00"}, {OK}},
      {{"STATUS", "IDLE", "../KP1"}, {OK}},
  };
  for (const Case& c : cases) {
    std::string line = "PRINT";
    for (const std::string& f : c.fields) line += S + f;
    EXPECT_EQ(Ask(line), c.reply) << line;
  }
  // Nothing was made, changed or sent to the terminals.
  for (const auto& e : fs::directory_iterator(print_dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "LINK.000" || name == "KP1.L05") << name;
  }
  EXPECT_TRUE(Broadcasts().empty());
  EXPECT_EQ(StatusOf("KP1"), "KP1" + S + "Kitchen" + S + "001002" + S + "Bar" + S + "INIT" + S + S +
                                 Hms(0) + S + "0");
  EXPECT_EQ(Log().find("STORE"), std::string::npos);
  // Links inside the folder lead nowhere either: they are not followed.
  for (const char* name : {"LINK.000", "KP1.L05"}) {
    Lines got = Print({"CONTENT", name});
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0].rfind("STAT" + S + "Net_Print - Cannot read " + print_dir_ + "/", 0), 0u)
        << got[0];
  }
  // The spool's own scans pass the link by as well.
  printer_->NewFilesPollerTimer();
  EXPECT_EQ(Print({"PRINT", "KP1.L05"})[0].rfind("STAT" + S + "Net_Print - Cannot read ", 0), 0u);

  EXPECT_EQ(ReadFileText(data_ / "Server.Ini"), "[Net]\r\nSecret=hunter2\r\n");
  EXPECT_TRUE(fs::exists(data_ / "PRNTPORT.DBF"));
  EXPECT_EQ(Log().find("hunter2"), std::string::npos);
  EXPECT_TRUE(Spool().PrintJobs().empty());
  EXPECT_TRUE(Spool().Preparing().empty());
  EXPECT_FALSE(fs::exists(print_dir_ + "/" + DayLog()));
}

TEST_F(PrintServerTest, WholeJobCycleWithBroadcastAndDayLog) {
  Terminal listener(main_->BroadcastPort());
  ASSERT_TRUE(listener.connected());
  ASSERT_TRUE(WaitFor([&] { return main_->Pool().Count() == 1; }));

  EXPECT_EQ(Print({"REQUEST", "KP1"}), (Lines{"PRINT" + S + "KP1.L00", OK}));
  EXPECT_EQ(ReadFileText(print_dir_ + "/KP1.L00"), "\xA6H");
  const std::string job1 = "\xA6H\r\nTable 12\r\n2 x Soup\rno salt\n";
  WriteBytes(print_dir_ + "/KP1.L00", job1);
  EXPECT_EQ(Print({"PRINT", "KP1.L00"}), Lines{OK});
  const std::string notice = "PRINT" + S + "KP1\r\n";
  EXPECT_EQ(listener.ReadBytes(notice.size()), notice);
  // The first job of the day is the day's log as it is.
  EXPECT_EQ(ReadFileText(print_dir_ + "/" + DayLog()), job1);
  EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/KP1.L00"));
  EXPECT_TRUE(Spool().Preparing().empty());
  EXPECT_EQ(StatusOf("KP1"), "KP1" + S + "Kitchen" + S + "001002" + S + "Bar" + S + "INIT" + S + S +
                                 Hms(0) + S + "1");

  EXPECT_EQ(NextFor("KP1"), "KP1.000");
  EXPECT_EQ(Print({"CONTENT", "KP1.000"}),
            (Lines{"DATA", "\xA6H", "Table 12", "2 x Soup", "no salt", S + "DATA", OK}));
  Pass(std::chrono::seconds(3));
  EXPECT_EQ(Print({"STATUS", "PRINTING", "KP1", "KP1.000"}), Lines{OK});
  EXPECT_EQ(StatusOf("KP1"), "KP1" + S + "Kitchen" + S + "001002" + S + "Bar" + S + "PRINT" + S +
                                 "KP1.000" + S + Hms(3) + S + "1");
  EXPECT_EQ(Print({"STATUS", "COMPLETE", "KP1", "KP1.000"}), Lines{OK});
  EXPECT_EQ(StatusOf("KP1"), "KP1" + S + "Kitchen" + S + "001002" + S + "Bar" + S + "IDLE" + S + S +
                                 Hms(3) + S + "0");
  EXPECT_TRUE(Spool().PrintJobs().empty());
  // The terminal removes the printed file; the next job takes the next number.
  ASSERT_TRUE(std::filesystem::remove(print_dir_ + "/KP1.000"));

  const std::string job2 = "\xA6Hsecond";
  EXPECT_EQ(SubmitJob("KP1", "second"), "KP1.L01");
  EXPECT_EQ(listener.ReadBytes(notice.size()), notice);
  EXPECT_EQ(ReadFileText(print_dir_ + "/" + DayLog()), job1 + "-> E * O * F <-\r\n" + job2);
  EXPECT_EQ(SourceOf(print_dir_ + "/KP1.L01 8"), "") << Log();
  EXPECT_EQ(Spool().PrintJobs(), Lines{"KP1.001"});
  EXPECT_EQ(Broadcasts(), (Lines{"PRINT" + S + "KP1", "PRINT" + S + "KP1"}));
}

TEST_F(PrintServerTest, PreparationNamesComeRoundAndAreReusedAfterTenMinutes) {
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "KP1.L%02d", i);
    ASSERT_EQ(Print({"REQUEST", "KP1"}), (Lines{"PRINT" + S + name, OK}));
  }
  // Every name is in use and fresh.
  EXPECT_EQ(Print({"REQUEST", "KP1"}),
            Lines{"STAT" + S + "Net_Print - Could not assign print file : "});
  // KP1.L05 was last written 10 minutes ago (not more): still in use. L07 is older.
  auto age = [&](const char* name, std::chrono::seconds by) {
    const auto when = std::chrono::system_clock::to_time_t(Now() - by);
    timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(0, ::utimes((print_dir_ + "/" + name).c_str(), times));
  };
  age("KP1.L05", std::chrono::seconds(600));
  age("KP1.L07", std::chrono::seconds(601));
  WriteBytes(print_dir_ + "/KP1.L07", "\xA6Hstale");
  age("KP1.L07", std::chrono::seconds(601));
  EXPECT_EQ(Print({"REQUEST", "KP1"}), (Lines{"PRINT" + S + "KP1.L07", OK}));
  EXPECT_EQ(ReadFileText(print_dir_ + "/KP1.L07"), "\xA6H");
  // Listed once, now at the end.
  EXPECT_EQ(Spool().Preparing().size(), 100u);
  EXPECT_EQ(Spool().Preparing().back(), "KP1.L07");
}

TEST_F(PrintServerTest, JobNumbersUnknownPrintersAndNoFreeNumber) {
  // A printer that is not in the table: logged, renamed, deleted; the terminal gets OK.
  EXPECT_EQ(SubmitJob("ZZZ", "lost"), "ZZZ.L00");
  EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/ZZZ.000"));
  EXPECT_EQ(ReadFileText(print_dir_ + "/" + DayLog()), "\xA6Hlost");
  EXPECT_EQ(Broadcasts(), Lines{"PRINT" + S + "ZZZ"});
  EXPECT_TRUE(Spool().PrintJobs().empty());

  // Job numbers step on from where the counter is, passing names that are taken.
  WriteBytes(print_dir_ + "/kp2.001", "taken");
  EXPECT_EQ(SubmitJob("KP2", "a"), "KP2.L01");
  EXPECT_EQ(Spool().PrintJobs(), Lines{"KP2.002"});

  // With every job number of KP1 taken the job is refused, and stays a preparation file.
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "KP1.0%02d", i);
    WriteBytes(print_dir_ + "/" + name, "x");
  }
  const std::string log_before = ReadFileText(print_dir_ + "/" + DayLog());
  EXPECT_EQ(Print({"REQUEST", "KP1"})[0], "PRINT" + S + "KP1.L02");
  WriteBytes(print_dir_ + "/KP1.L02", "\xA6Hwaiting");
  EXPECT_EQ(Print({"PRINT", "KP1.L02"}),
            Lines{"STAT" + S + "Net_Print - Could not print file - " + print_dir_ + "/KP1.L02"});
  EXPECT_EQ(ReadFileText(print_dir_ + "/KP1.L02"), "\xA6Hwaiting");
  // The refused job is in the day's log all the same, as every submitted job is.
  EXPECT_EQ(ReadFileText(print_dir_ + "/" + DayLog()),
            log_before + "-> E * O * F <-\r\n\xA6Hwaiting");
  EXPECT_EQ(Spool().PrintJobs(), Lines{"KP2.002"});
  EXPECT_EQ(StatusOf("KP1").substr(StatusOf("KP1").rfind(S)), S + "0");
}

TEST_F(PrintServerTest, OnlyAPrintersSpoolFileCanBeSubmittedAndTheLogNeverCopiesItself) {
  SubmitJob("KP1", "first");
  const std::string log_name = UpperCase(DayLog());
  const std::string log_path = print_dir_ + "/" + DayLog();
  const std::string log_before = ReadFileText(log_path);
  for (const char* name : {"KP1.TXT", "KP1.L5", "KP1.L100", "KP1.LX1", "KP1.X.L00", ".L00"}) {
    WriteBytes(print_dir_ + "/" + name, "\xA6Hnot a job");
  }
  // The day's log and every other file that is not "<printer>.L<nn>" or "<printer>.0<nn>" is,
  // to PRINT, a file that does not exist: nothing is logged, renamed or deleted.
  for (const std::string& name :
       {log_name, std::string("KP1.TXT"), std::string("KP1.L5"), std::string("KP1.L100"),
        std::string("KP1.LX1"), std::string("KP1.X.L00"), std::string(".L00")}) {
    EXPECT_EQ(Print({"PRINT", name}),
              Lines{"STAT" + S + "Net_Print - File does not exist - " + print_dir_ + "/" + name})
        << name;
  }
  EXPECT_EQ(ReadFileText(log_path), log_before);
  EXPECT_EQ(ReadFileText(print_dir_ + "/KP1.L5"), "\xA6Hnot a job");
  EXPECT_EQ(Spool().PrintJobs(), Lines{"KP1.000"});

  // A preparation file that is the log under another name is refused, not appended to itself.
  ASSERT_EQ(0, ::link(log_path.c_str(), (print_dir_ + "/KP1.L07").c_str()));
  EXPECT_EQ(Print({"PRINT", "KP1.L07"}),
            Lines{"STAT" + S + "Net_Print - Cannot print " + print_dir_ +
                  "/KP1.L07: it is the day's job log"});
  EXPECT_EQ(ReadFileText(log_path), log_before);
  EXPECT_EQ(Spool().PrintJobs(), Lines{"KP1.000"});
  // The spool is free again at once.
  EXPECT_EQ(Print({"STATUS", "GET"}).back(), OK);
}

TEST_F(PrintServerTest, SpoolFilesThatCannotBeWrittenAnswerAClearLine) {
  // The day's log cannot be written (a folder holds its name): the job is not queued, its
  // preparation file stays, and the lists and counts are as before.
  ASSERT_EQ(0, ::mkdir((print_dir_ + "/" + DayLog()).c_str(), 0775));
  EXPECT_EQ(Print({"REQUEST", "KP1"})[0], "PRINT" + S + "KP1.L00");
  WriteBytes(print_dir_ + "/KP1.L00", "\xA6Hdata");
  Lines got = Print({"PRINT", "KP1.L00"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "STAT" + S + "Net_Print - Cannot write " + print_dir_ + "/" + DayLog() +
                        ": Is a directory");
  EXPECT_EQ(ReadFileText(print_dir_ + "/KP1.L00"), "\xA6Hdata");
  EXPECT_FALSE(std::filesystem::exists(print_dir_ + "/KP1.000"));
  EXPECT_TRUE(Spool().PrintJobs().empty());
  EXPECT_EQ(StatusOf("KP1").substr(StatusOf("KP1").rfind(S)), S + "0");

  // Once the log can be written the same file goes through as the first job of the day (the
  // refused attempt failed before a job number was tried).
  ASSERT_EQ(0, ::rmdir((print_dir_ + "/" + DayLog()).c_str()));
  EXPECT_EQ(Print({"PRINT", "KP1.L00"}), Lines{OK});
  EXPECT_EQ(ReadFileText(print_dir_ + "/" + DayLog()), "\xA6Hdata");
  EXPECT_EQ(Spool().PrintJobs(), Lines{"KP1.000"});

  // A job whose file is a folder cannot be read for CONTENT.
  ASSERT_EQ(0, ::mkdir((print_dir_ + "/KP2.005").c_str(), 0775));
  got = Print({"CONTENT", "KP2.005"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("STAT" + S + "Net_Print - Cannot read " + print_dir_ + "/KP2.005: ", 0),
            0u)
      << got[0];
}

TEST_F(PrintServerTest, StatusWordsAndStatusGet) {
  SubmitJob("KP2", "one");
  struct Case {
    std::string word;
    std::string state;  // in STATUS GET afterwards
    std::string job;
  } cases[] = {
      {"PRINTING", "PRINT", "KP2.000"}, {"ERROR", "ERROR", "KP2.000"},
      {"OFFLINE", "OFF", "KP2.000"},    {"IDLE", "IDLE", "KP2.000"},
      {"WHATEVER", "IDLE", "KP2.000"},  // unknown words change nothing, not even the time
      {"COMPLETE", "IDLE", ""},
  };
  int second = 0, changed = 0;
  for (const Case& c : cases) {
    Pass(std::chrono::seconds(1));
    if (c.word != "WHATEVER") changed = second + 1;
    ++second;
    EXPECT_EQ(Print({"STATUS", c.word, "KP2", "KP2.000"}), Lines{OK});
    EXPECT_EQ(StatusOf("KP2"), "KP2" + S + "Bar" + S + "001003" + S + "Kitchen" + S + c.state + S +
                                   c.job + S + Hms(changed) + S +
                                   (c.word == "COMPLETE" ? "0" : "1"))
        << c.word;
  }
  EXPECT_TRUE(Spool().PrintJobs().empty());
  // COMPLETE of a job that is not queued: IDLE, counts left alone.
  SubmitJob("KP1", "two");
  EXPECT_EQ(Print({"STATUS", "PRINTING", "KP2", "KP2.000"}), Lines{OK});
  EXPECT_EQ(Print({"STATUS", "COMPLETE", "KP2", "KP2.099"}), Lines{OK});
  EXPECT_EQ(StatusOf("KP2").rfind(
                "KP2" + S + "Bar" + S + "001003" + S + "Kitchen" + S + "IDLE" + S + S, 0),
            0u);
  EXPECT_EQ(StatusOf("KP1").substr(StatusOf("KP1").rfind(S)), S + "1");

  // A printer added to the table is found by its first report, which reloads the table: every
  // printer starts again from INIT at the current time.
  Pass(std::chrono::seconds(20));
  auto rows = kShopPrinters;
  rows.push_back({"BAR2", "Upstairs", "001009", ""});
  WritePrinters(data_.path(), rows);
  EXPECT_EQ(Print({"STATUS", "ERROR", "BAR2"}), Lines{OK});
  Lines all = Print({"STATUS", "GET"});
  EXPECT_EQ(all, (Lines{"DATA",
                        "KP1" + S + "Kitchen" + S + "001002" + S + "Bar" + S + "INIT" + S + S +
                            Hms(second + 20) + S + "1",
                        "KP2" + S + "Bar" + S + "001003" + S + "Kitchen" + S + "INIT" + S + S +
                            Hms(second + 20) + S + "0",
                        "SLIP" + S + "Docket" + S + "002001" + S + "Kitchen" + S + "INIT" + S + S +
                            Hms(second + 20) + S + "0",
                        "BAR2" + S + "Upstairs" + S + "001009" + S + S + "ERROR" + S + S +
                            Hms(second + 20) + S + "0",
                        S + "DATA", OK}));
  // REDIRECT reloads too, counting each printer's queued jobs again.
  WritePrinters(data_.path(), {{"KP1", "Kitchen 1", "001002", ""}});
  EXPECT_EQ(Print({"REDIRECT"}), Lines{OK});
  EXPECT_EQ(Print({"STATUS", "GET"}), (Lines{"DATA",
                                             "KP1" + S + "Kitchen 1" + S + "001002" + S + S +
                                                 "INIT" + S + S + Hms(second + 20) + S + "1",
                                             S + "DATA", OK}));
  // A printers table that cannot be read is answered, and the printers stay.
  std::filesystem::remove(data_ / "PRNTPORT.DBF");
  Lines got = Print({"REDIRECT"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rfind("STAT" + S + "Net_Print - LoadPrinters - ", 0), 0u) << got[0];
  EXPECT_EQ(Print({"STATUS", "GET"}).size(), 4u);
}

}  // namespace
}  // namespace kelvane
