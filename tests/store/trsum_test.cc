// The TRSUM service on store 100: its sub-commands and their errors, section updates (exact
// four-decimal sums, new sections indexed), MANY stopping at a bad line, a section another
// process keeps locked.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbf/dbcheck.h"
#include "server/help_texts.h"
#include "trsum_fixture.h"

namespace kelvane {
namespace {

// Another process holding the Clipper record lock of one record of a table until released.
class RecordLockHolder {
 public:
  // Needs a real second process: fcntl locks belong to a process, and the store under test runs
  // inside this one, so a lock taken here would never stand in its way. The child takes the lock
  // and reports over one pipe, then waits on the other. If a pipe cannot be made, nothing is
  // forked and locked() stays false.
  RecordLockHolder(const std::string& path, uint32_t record) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    // The child drops its copy of the release write end; with it open, it would never see the end
    // of file that tells it to leave. It ends with _exit so that the test program's cleanup does
    // not run a second time.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      // The descriptor must be opened here and stay open, because closing it would drop the lock.
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      // One byte far past the data stands for the record: record 1 is locked at byte 1000000001.
      // The server has to use the same offset for the two to meet.
      fl.l_start = 1000000000 + static_cast<off_t>(record);
      fl.l_len = 1;
      // F_SETLK does not wait, so a lock that is already taken is reported as 'F' and the test
      // does not hang.
      char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? 'L' : 'F';
      (void)!::write(ready[1], &ok, 1);
      // Blocks until the parent closes its end. No byte is ever sent, and the end of the parent
      // process has the same effect.
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    // Waiting for the report means the lock is in place when the constructor returns. The parent
    // has closed its own write end, so a failed fork or a dead child gives end of file here and
    // locked_ stays false.
    locked_ = ::read(ready[0], &c, 1) == 1 && c == 'L';
    ::close(ready[0]);
  }
  ~RecordLockHolder() { Release(); }
  bool locked() const { return locked_; }
  // Waits for the child to be gone, and the lock with it, so the next request cannot still run
  // into it. Setting pid_ to -1 makes a second call, such as the destructor's, do nothing.
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  // Write end of the release pipe; it is closed as the signal, never written to.
  int release_ = -1;
  bool locked_ = false;
};

TEST_F(TrsumTest, SubCommandsAndTheirErrors) {
  const std::string p = "TRSUM" + S + "100" + S;
  // In index order, not in the order of the fixture's records, where 23 comes before 5. Numbers
  // are right-aligned, so "    5" sorts before "   23", and the blank number of NOBODY comes first
  // in category 5.
  const Lines all = {"F" + S + "CATEG" + S + "NUMBR" + S + "DESCRIP",
                     "DATA",
                     "1" + S + "    5" + S + "FOOD",
                     "1" + S + "   23" + S + "DRINKS",
                     "2" + S + "   10" + S + "CASH",
                     "5" + S + "" + S + "NOBODY",
                     "5" + S + "    7" + S + "ALICE",
                     "5" + S + "    8" + S + "BOB",
                     "5" + S + "    9" + S + "CAROL",
                     S + "DATA",
                     kOK};
  // Clerks are the sections of category 5, their numbers trimmed. CAROL is not active and shows
  // only with ALL; NOBODY has no number and shows in neither list.
  const Lines clerks_head = {"F" + S + "NUMBR" + S + "DESCRIP", "DATA", "7" + S + "ALICE",
                             "8" + S + "BOB"};
  Lines clerks = clerks_head;
  clerks.insert(clerks.end(), {S + "DATA", kOK});
  Lines all_clerks = clerks_head;
  all_clerks.insert(all_clerks.end(), {"9" + S + "CAROL", S + "DATA", kOK});
  Lines help = HelpTrsum("100");
  help.push_back(kOK);
  const std::string section = "STAT" + S + "TRSUM_Section - ";
  struct Case {
    Lines request;
    Lines reply;
  };
  // READ answers with no line at all, not even a status. A category of two characters or a number
  // of six is invalid. The error quotes 'TWO' for "two" because ONE reads its line in upper case.
  const Case cases[] = {
      {{p + "ALL"}, all},
      {{p + "CLERKS"}, clerks},
      {{p + "CLERKS" + S + "ALL"}, all_clerks},
      {{p + "READ"}, {}},
      {{p + "HELP"}, help},
      {{"TRSUM" + S + "100"}, {"STAT" + S + "Incomplete command : TRSUM" + S + "100"}},
      {{p + "all"}, {UnknownReply("all")}},
      {{p + "ONE" + S + "1" + S + "123456" + S + "X" + S + "1"},
       {section + "Invalid Parameters : " + p + "ONE" + S + "1" + S + "123456" + S + "X" + S +
        "1"}},
      {{p + "ONE" + S + "12" + S + "23" + S + "X" + S + "1"},
       {section + "Invalid Parameters : " + p + "ONE" + S + "12" + S + "23" + S + "X" + S + "1"}},
      {{p + "ONE" + S + "1"}, {section + "Invalid Parameters : " + p + "ONE" + S + "1"}},
      {{p + "ONE" + S + "1" + S + "23" + S + "X" + S + "1" + S + "two"},
       {section + "'TWO' is not a valid floating point value"}},
      {{p + "MANY", "1" + S + "23" + S + S + "1", S + "DATA"},
       {"STAT" + S + "TRSUM_Many - Should have DATA section"}},
      {{p + "MANY", "DATA", "1" + S + "23" + S + S + "1.2.3", S + "DATA"},
       {"STAT" + S + "TRSUM_Many - '1.2.3' is not a valid floating point value"}},
  };
  const std::vector<Row> before = Rows(TrsumPath());
  for (const Case& c : cases) EXPECT_EQ(AskLines(c.request), c.reply) << c.request[0];
  // None of them changed a section.
  EXPECT_EQ(Rows(TrsumPath()), before);
}

// The amounts follow the name in the order Q, D, GST, DISCD, SALEQ. Each is added to all four
// periods of its family, and amounts left off the end change nothing.
TEST_F(TrsumTest, OneAddsToEveryPeriodOfTheFamiliesGiven) {
  const std::string p = "TRSUM" + S + "100" + S + "ONE" + S;
  ASSERT_EQ(AskOne(p + "1" + S + "23" + S + "drinks" + S + "2" + S + "7.50"), Lines{kOK});
  Row r = Section("1", "23");
  EXPECT_EQ(r["DESCRIP"], "DRINKS");
  EXPECT_EQ(Counters(r, "Q"), Four("2"));
  EXPECT_EQ(Counters(r, "D"), Four("7.5"));
  // 1.5 was in GSTYTD from the start; this request gave no GST.
  EXPECT_EQ(Counters(r, "GST"), (Lines{"1.5", "0", "0", "0"}));
  EXPECT_EQ(Counters(r, "DISCD"), Four("0"));
  EXPECT_EQ(Counters(r, "SALEQ"), Four("0"));

  // Every family; a blank name keeps the name.
  ASSERT_EQ(
      AskOne(p + "1" + S + " 23 " + S + S + "1" + S + "0.25" + S + "0.1" + S + "0.05" + S + "-3"),
      Lines{kOK});
  // The number was sent as " 23 " and still found the section. Q is 2 + 1, D is 7.5 + 0.25, and
  // GSTYTD is 1.5 + 0.1 while the other GST periods start from 0.
  r = Section("1", "23");
  EXPECT_EQ(r["DESCRIP"], "DRINKS");
  EXPECT_EQ(Counters(r, "Q"), Four("3"));
  EXPECT_EQ(Counters(r, "D"), Four("7.75"));
  EXPECT_EQ(Counters(r, "GST"), (Lines{"1.6", "0.1", "0.1", "0.1"}));
  EXPECT_EQ(Counters(r, "DISCD"), Four("0.05"));
  EXPECT_EQ(Counters(r, "SALEQ"), Four("-3"));

  // A missing section is appended, its number right-aligned, and found through the index; one
  // with no name and no amounts is made with zero counters, and the same request again changes
  // nothing.
  ASSERT_EQ(AskOne(p + "3" + S + "77" + S + "new" + S + S + "-0.0001"), Lines{kOK});
  ASSERT_EQ(AskOne(p + "4" + S + "1"), Lines{kOK});
  ASSERT_EQ(AskOne(p + "4" + S + "1"), Lines{kOK});
  // Raw trims, so only the digits are checked here; the alignment shows in the listing and in the
  // keys below.
  EXPECT_EQ(Raw("3", "77", "NUMBR"), "77");
  EXPECT_EQ(Counters(Section("3", "77"), "D"), Four("-0.0001"));
  EXPECT_EQ(Counters(Section("3", "77"), "Q"), Four("0"));
  Row empty = Section("4", "1");
  EXPECT_EQ(empty["DESCRIP"], "");
  for (const std::string& f : kFamilies) EXPECT_EQ(Counters(empty, f), Four("0")) << f;
  ASSERT_EQ(AskOne(p + "3" + S + "77" + S + S + "1"), Lines{kOK});
  // A second record here would mean that the lookup had missed the section and appended it again.
  EXPECT_EQ(SectionRows("3", "77").size(), 1u);
  Lines all = AskOne("TRSUM" + S + "100" + S + "ALL");
  auto cash = std::find(all.begin(), all.end(), "2" + S + "   10" + S + "CASH");
  ASSERT_LE(cash + 3, all.end());
  EXPECT_EQ(Lines(cash + 1, cash + 3),
            (Lines{"3" + S + "   77" + S + "NEW", "4" + S + "    1" + S}));
  // Header, DATA, the seven sections of the fixture, the two new ones, the end mark and the
  // status.
  EXPECT_EQ(all.size(), 13u);
  TableDataSet ds;
  ds.SetDatabaseName(dir_.path());
  ds.SetTableName("Trsum100.dbf");
  ds.OpenIndexes("TRNUM100.NTX", "TRNUM100");
  ds.Open();
  // The key is the category followed by the number right-aligned to five characters, so 3 and 77
  // give "3   77".
  EXPECT_TRUE(ds.FindKey("3   77"));
  EXPECT_TRUE(ds.FindKey("4    1"));
  ds.Close();
}

TEST_F(TrsumTest, CountersAreAddedExactlyToTheLastDecimal) {
  // A dollar counter beyond what a double holds to four decimals.
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("Trsum100.dbf");
    ds.Open();
    ds.First();
    ds.Edit();
    // Written as text because the value has 19 significant digits, more than a double can carry.
    // It fills all 20 characters of DYTD.
    ds.Table().SetRaw(ds.Table().FieldOf("DYTD"), "123456789012345.6789");
    ds.Post();
    ds.Close();
  }
  ASSERT_EQ(Raw("1", "23", "DYTD"), "123456789012345.6789");
  // The name and the Q amount are left empty, so what a test appends is the dollar amount.
  const std::string p = "TRSUM" + S + "100" + S + "ONE" + S + "1" + S + "23" + S + S + S;
  ASSERT_EQ(AskOne(p + "0.0001"), Lines{kOK});
  EXPECT_EQ(Raw("1", "23", "DYTD"), "123456789012345.6790");
  // Tenths added one by one stay whole tenths; amounts round to four decimals.
  for (int i = 0; i < 7; ++i) ASSERT_EQ(AskOne(p + "0.1"), Lines{kOK});
  ASSERT_EQ(AskOne(p + "0.00005"), Lines{kOK});
  // 0.0001 + 7 x 0.1 + 0.0001, the last from 0.00005 rounded up. DYTD moves by the same steps:
  // .6790 + 0.7 + 0.0001 carries into the whole dollars and ends in 6.3791.
  EXPECT_EQ(Raw("1", "23", "DMTD"), "0.7002");
  EXPECT_EQ(Raw("1", "23", "DYTD"), "123456789012346.3791");
}

TEST_F(TrsumTest, ASumOutOfRangeIsTheRequestsErrorAndChangesNothing) {
  const std::string p = "TRSUM" + S + "100" + S + "ONE" + S + "1" + S + "23" + S + S + S;
  const std::string where = "STAT" + S + "TRSUM_Section - ";
  // The first amount is accepted and sets up the second, and the cases build on each other: DMTD
  // holds 0.0001, then -0.0002, then 0.9998. The large amounts are the limit of a 64-bit count of
  // ten-thousandths, so even 0.0001 more overflows. On the negative side the range goes one step
  // further, which is why -0.0002 is needed there. In the third case the sum takes 17 characters.
  struct Case {
    std::string first, second, reply;
  } cases[] = {
      {"0.0001", "922337203685477.5807", where + "Amount out of range"},
      {"-0.0003", "-922337203685477.5807", where + "Amount out of range"},
      // In range, but wider than the 16 characters of DMTD (which holds 0.9998 by then).
      {"1", "922337203685", where + "Value 922337203685.9998 does not fit field DMTD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    ASSERT_EQ(AskOne(p + c.first), Lines{kOK});
    // Taken after the first amount, so only the refused one is judged. In the third case DYTD,
    // with 20 characters, could take the sum; it must stay unchanged all the same.
    const std::vector<Row> before = Rows(TrsumPath());
    EXPECT_EQ(AskOne(p + c.second), Lines{c.reply});
    EXPECT_EQ(Rows(TrsumPath()), before);
  }
}

TEST_F(TrsumTest, EveryWriteKeepsBothIndexesCurrent) {
  const std::string p = "TRSUM" + S + "100" + S;
  ASSERT_EQ(AskOne(p + "ONE" + S + "1" + S + "77" + S + "zeta"), Lines{kOK});            // appended
  ASSERT_EQ(AskOne(p + "ONE" + S + "1" + S + "23" + S + "beer" + S + "1"), Lines{kOK});  // renamed
  // One line of the block appends section 78 and the other renames section 5, so both kinds of
  // write are also checked through MANY.
  ASSERT_EQ(AskLines({p + "MANY", "DATA", "1" + S + "78" + S + "alpha", "1" + S + "5" + S + "meals",
                      S + "DATA"}),
            Lines{kOK});
  DbCheck::Report report = DbCheck::Check(TrsumPath(), {"TRNUM100.NTX", "TRNAM100.NTX"});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

TEST_F(TrsumTest, AnUnreadableCounterCountsAsZeroAndIsLoggedOnce) {
  // Asterisks: what Clipper writes for a value its field cannot hold.
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("Trsum100.dbf");
    ds.Open();
    for (int record = 0; record < 2; ++record) {  // sections 1/23 and 1/5
      record == 0 ? ds.First() : ds.Next();
      ds.Edit();
      // The asterisks fill the whole width of 16, so no digit is left to read.
      ds.Table().SetRaw(ds.Table().FieldOf("QYTD"), std::string(16, '*'));
      ds.Post();
    }
    ds.Close();
  }
  const std::string p = "TRSUM" + S + "100" + S;
  EXPECT_EQ(AskLines({p + "MANY", "DATA", "1" + S + "23" + S + S + "2", "1" + S + "5" + S + S + "1",
                      "1" + S + "23" + S + S + "3", S + "DATA"}),
            Lines{kOK});
  // 0 + 2 + 3: the first line makes QYTD readable again, and the last adds to that.
  EXPECT_EQ(Counters(Section("1", "23"), "Q"), Four("5"));
  EXPECT_EQ(Counters(Section("1", "5"), "Q"), Four("1"));
  const std::string log = Log();
  const std::string said = "Field QYTD of ";
  // Must come first: without any message, find and rfind would both give npos and the comparison
  // below would pass.
  ASSERT_NE(log.find(said), std::string::npos);
  // First and last match are the same, so there is one message although the field was unreadable
  // in two records.
  EXPECT_EQ(log.find(said), log.rfind(said));
}

TEST_F(TrsumTest, ManyStopsAtItsFirstInvalidLine) {
  const std::string p = "TRSUM" + S + "100" + S;
  EXPECT_EQ(AskLines({p + "MANY", "DATA", "1" + S + "23" + S + S + "1",
                      "1" + S + "77" + S + "new" + S + "2" + S + "0.5",
                      "1" + S + "123456" + S + S + "9", "1" + S + "5" + S + S + "9", S + "DATA"}),
            Lines{"STAT" + S + "TRSUM_Many - Invalid Parameters : 1" + S + "123456" + S + S + "9"});
  // The lines before the bad one stay applied, a new section included; nothing is rolled back.
  // Section 5 came after it and is untouched.
  EXPECT_EQ(Counters(Section("1", "23"), "Q"), Four("1"));
  EXPECT_EQ(Section("1", "77")["DESCRIP"], "NEW");
  EXPECT_EQ(Counters(Section("1", "77"), "D"), Four("0.5"));
  EXPECT_EQ(Counters(Section("1", "5"), "Q"), Four("0"));

  // Blank lines are passed over; without its end every line is applied and the end is missed.
  EXPECT_EQ(AskLines({p + "MANY", "", "DATA", "1" + S + "23" + S + S + "1", "",
                      "1" + S + "5" + S + S + "1"}),
            Lines{"STAT" + S + "TRSUM_Many - DATA section should end with " + S + "DATA"});
  EXPECT_EQ(Counters(Section("1", "23"), "Q"), Four("2"));
  EXPECT_EQ(Counters(Section("1", "5"), "Q"), Four("1"));

  // The end mark is accepted in lower case too.
  EXPECT_EQ(AskLines({p + "MANY", "DATA", "2" + S + "10" + S + S + "1", S + "data"}), Lines{kOK});
  EXPECT_EQ(Counters(Section("2", "10"), "Q"), Four("1"));
}

TEST_F(TrsumTest, SectionLockedByAnotherProcessFailsAndChangesNothing) {
  ASSERT_EQ(AskOne("TRSUM" + S + "100" + S + "READ"), Lines{});  // the store is loaded
  const std::vector<Row> before = Rows(TrsumPath());
  // The holder locks by record number, so record 1 has to be section 1/23 for the test to mean
  // anything.
  ASSERT_EQ(before.at(0).at("NUMBR"), "23");
  RecordLockHolder holder(TrsumPath(), 1);
  ASSERT_TRUE(holder.locked());
  const std::string failed = "Server Lock Failed in Trsum100.dbf";
  const std::string p = "TRSUM" + S + "100" + S;
  EXPECT_EQ(AskOne(p + "ONE" + S + "1" + S + "23" + S + "X" + S + "1"),
            Lines{"STAT" + S + "TRSUM_Section - " + failed});
  EXPECT_EQ(Rows(TrsumPath()), before);
  // In a block the lines before it stay applied, those after it are not.
  EXPECT_EQ(AskLines({p + "MANY", "DATA", "1" + S + "5" + S + S + "1", "1" + S + "23" + S + S + "1",
                      "1" + S + "99" + S + S + "1", S + "DATA"}),
            Lines{"STAT" + S + "TRSUM_Many - " + failed});
  EXPECT_EQ(Counters(Section("1", "5"), "Q"), Four("1"));
  EXPECT_EQ(Counters(Section("1", "23"), "Q"), Four("0"));
  // Section 99 would have been appended, which needs no lock on record 1. Its absence shows that
  // the block stopped at the locked line.
  EXPECT_TRUE(SectionRows("1", "99").empty());

  holder.Release();
  // The same request as the one refused above now goes through, and Q is 1, not 2: nothing of the
  // failed attempts was kept.
  EXPECT_EQ(AskOne(p + "ONE" + S + "1" + S + "23" + S + "X" + S + "1"), Lines{kOK});
  EXPECT_EQ(Counters(Section("1", "23"), "Q"), Four("1"));
}

}  // namespace
}  // namespace kelvane
