// The terminals' journals and the clerk messages on the main thread's side: lines and clerk
// messages from one journal-line message, the keyword beep, a terminal back on the same day,
// the bounds of a journal, the column order, "Save as" names and the cleanup of old day files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/client_journal.h"
#include "shell/journal_list.h"
#include "shell/server_ini.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Drives the journal list directly, without sockets, and checks what it holds in memory against
// what it writes to disk. Registering a connection key with an address opens that address's
// journal, messages are then added by address, and unregistering the key closes it. The hooks
// replace name lookup, clock, beep and sound with fixture members, so a test moves time by
// assigning now_ and counts effects in beeps_ and sounds_. Setting changes made through ini_ can
// take effect on a list that already exists. Building a second list on the same folder stands for
// a restart of the server.
DateTime At(int y, int m, int d, int hh = 10, int nn = 15, int ss = 0) {
  DateTime t;
  t.year = y, t.month = m, t.day = d, t.hour = hh, t.minute = nn, t.second = ss;
  return t;
}

// The hooks capture the fixture, so a list made here must not outlive it; the tests keep theirs in
// local variables.
class Journals : public ::testing::Test {
 protected:
  Journals() {
    // Made up front so that day files have their folder from the first message on.
    fs::create_directories(data_ / "Journals");
    hooks_.resolve_name = [](const std::string& address) { return "Till " + address; };
    hooks_.clock = [this] { return now_; };
    hooks_.beep = [this] { ++beeps_; };
    hooks_.play_sound = [this](const std::string& wav) { sounds_.push_back(wav); };
  }
  std::unique_ptr<TJournalList> MakeList() {
    return std::make_unique<TJournalList>(data_.path(), ini_, hooks_);
  }
  Lines JournalOf(TJournalList& list, const std::string& address) {
    // The marker line keeps "no journal" apart from an empty journal, and a failed comparison
    // shows it instead of throwing.
    return list.Lines(address).value_or(Lines{"<no journal>"});
  }

  TempDir data_;
  TServerIni ini_{data_ / "Server.Ini"};
  TJournalList::Hooks hooks_;
  DateTime now_ = At(2016, 6, 21);
  int beeps_ = 0;
  Lines sounds_;
  const int key1_ = 1, key2_ = 2, key3_ = 3;  // the workers of three connections
};

// The written-out "#13#10" and real CR, LF or CRLF all break a line. A break at the end adds no
// extra line, so "Sale 12#13#10" gives one line, yet "#13#10" alone gives one empty line and an
// empty text gives none. The incomplete "#13#1" stays as text.
TEST(JournalText, LinesOfOneMessage) {
  struct Case {
    std::string text;
    Lines lines;
  } cases[] = {
      {"Sale 12#13#10Total 5.00", {"Sale 12", "Total 5.00"}},
      {"Sale 12#13#10", {"Sale 12"}},
      {"#13#10", {""}},
      {"", {}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"#13#1", {"#13#1"}},
      {"x#13#10#13#10y", {"x", "", "y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitJournalText(c.text), c.lines) << c.text;
}

TEST(JournalText, CommaTextQuotesWhatNeedsIt) {
  EXPECT_EQ(CommaText({}), "");
  EXPECT_EQ(CommaText({"10.0.0.1", "10.0.0.2"}), "10.0.0.1,10.0.0.2");
  // A space, comma, quote or control character such as a tab puts the item in quotes, and quotes
  // inside it are doubled. VOID needs none.
  EXPECT_EQ(CommaText({"NO SALE", "a,b", "say \"hi\"", "tab\there", "VOID"}),
            "\"NO SALE\",\"a,b\",\"say \"\"hi\"\"\",\"tab\there\",VOID");
  // The lengths are given because a plain literal would end at the NUL: 5 bytes go in, and two
  // quotes make 7.
  EXPECT_EQ(CommaText({std::string("nul\0x", 5)}), std::string("\"nul\0x\"", 7));
}

TEST(JournalText, ControlBytesShownEscaped) {
  // Control bytes appear as '#' and their decimal code, so 0x1B becomes #27 and 0x7F becomes #127.
  // The high bytes 0xFF and 0xA6 pass unchanged.
  EXPECT_EQ(JournalDisplayText("ok \x1B[2J\x07 done\x7F\xFF\xA6"), "ok #27[2J#7 done#127\xFF\xA6");
}

TEST_F(Journals, LinesAndClerkMessageFromOneMessage) {
  auto list = MakeList();
  list->Register(key1_, "10.0.0.5");
  EXPECT_TRUE(list->AddMessage("10.0.0.5", "Sale 12#13#10Total 5.00"));
  // The leading 0xFF sends the text to the clerk messages. The result is still true, but the
  // journal gets no line from it.
  EXPECT_TRUE(list->AddMessage("10.0.0.5", "\xFFManager please"));
  EXPECT_TRUE(list->AddMessage("10.0.0.5", "Table 4 ready"));
  // False because no connection has registered this address.
  EXPECT_FALSE(list->AddMessage("10.0.0.6", "no broadcast connection"));

  EXPECT_EQ(JournalOf(*list, "10.0.0.5"), (Lines{"Sale 12", "Total 5.00", "Table 4 ready"}));
  Lines clerk = list->ClerkMessages().Messages();
  // A stored message is the resolved name, the time from the fixture's clock, 0xFF and the text;
  // Rows splits it at that byte into two rows.
  ASSERT_EQ(clerk, Lines{"Till 10.0.0.5 10:15:00\xFFManager please"});
  EXPECT_EQ(TClerkMessages::Rows(clerk[0]), (Lines{"Till 10.0.0.5 10:15:00", "Manager please"}));
  EXPECT_TRUE(sounds_.empty());  // no ClerkWav

  // The operator bumps it off: it moves to the other list.
  EXPECT_FALSE(list->ClerkMessages().BumpOff(1));
  EXPECT_TRUE(list->ClerkMessages().BumpOff(0));
  EXPECT_TRUE(list->ClerkMessages().Messages().empty());
  EXPECT_EQ(list->ClerkMessages().Bumped(), clerk);
}

TEST_F(Journals, ClerkWavPlaysWhenTheFileExistsInTheSoundsFolder) {
  auto list = MakeList();
  list->Register(key1_, "10.0.0.5");
  fs::create_directories(data_ / "Sounds");
  std::ofstream(data_ / "Sounds/bell.wav") << "RIFF";
  // Lies beside the Sounds folder, not in it, so a setting that reached it would show that the
  // path had been followed.
  std::ofstream(data_ / "Server.wav") << "RIFF";
  // The setting names a sound of the Sounds folder; a path is taken by its last part.
  struct Case {
    std::string setting;
    bool plays;
  } cases[] = {
      {"missing.wav", false},
      {"bell.wav", true},
      {"BELL.WAV", true},
      {data_ / "bell.wav", true},
      {"C:\\Sounds\\bell.wav", true},
      {data_ / "Server.wav", false},
      {"../Server.wav", false},
      {"/etc/passwd", false},
      {"Sounds", false},
  };
  for (const Case& c : cases) {
    // Cleared for each case so that a sound from the case before cannot count.
    sounds_.clear();
    ini_.WriteTextSetting(kClerkWav, c.setting);
    list->AddMessage("10.0.0.5", "\xFF" + c.setting);
    // For BELL.WAV the hook receives the name as it is on disk, bell.wav. "C:\Sounds\bell.wav"
    // also resolves to it, so a backslash separates path parts too.
    EXPECT_EQ(sounds_, c.plays ? Lines{data_ / "Sounds/bell.wav"} : Lines{}) << c.setting;
  }
  // Each case adds its clerk message whether or not a sound plays.
  EXPECT_EQ(list->ClerkMessages().Messages().size(), std::size(cases));
}

TEST_F(Journals, KeywordBeepsOncePerMessage) {
  ini_.SetKeywords({"void"});
  auto list = MakeList();
  list->Register(key1_, "10.0.0.5");
  list->AddMessage("10.0.0.5", "Item VOID#13#10Void all");
  EXPECT_EQ(beeps_, 0);  // BeepInJournal off
  ini_.WriteBoolSetting(kBeepInJournal, true);
  // Two of the three lines hold the keyword, in different letter case, but the message beeps once:
  // the count goes from 0 to 1.
  list->AddMessage("10.0.0.5", "Item VOID#13#10Void all#13#10Total");
  EXPECT_EQ(beeps_, 1);
  // The keyword matches inside a word too.
  list->AddMessage("10.0.0.5", "Devoid");
  EXPECT_EQ(beeps_, 2);
  list->AddMessage("10.0.0.5", "Refund");
  EXPECT_EQ(beeps_, 2);
  // Both lines of the first message are keyword lines (bold red); "Total" is not.
  EXPECT_TRUE(ContainsKeyword("Item VOID", list->Keywords()));
  EXPECT_TRUE(ContainsKeyword("Void all", list->Keywords()));
  EXPECT_FALSE(ContainsKeyword("Total", list->Keywords()));
  EXPECT_FALSE(ContainsKeyword("Total", {""}));  // an empty keyword line matches nothing
}

TEST_F(Journals, TerminalBackTheSameDayFindsItsLines) {
  auto list = MakeList();
  list->Register(key1_, "10.0.0.5");
  list->AddMessage("10.0.0.5", "Sale 1#13#10Sale 2");
  list->Unregister(key1_);
  // Once unregistered, the address has no journal in memory; its lines are left in the day file
  // only.
  EXPECT_FALSE(list->Lines("10.0.0.5"));
  const std::string day_file = data_ / "Journals/10.0.0.5 16-06-21.txt";
  EXPECT_EQ(ReadFileText(day_file), "Sale 1\r\nSale 2\r\n");

  // The same date with a later time: the lines come back from the day file, followed by a session
  // line with the new time. The key differs, so the address alone ties the terminal to its file.
  now_ = At(2016, 6, 21, 14, 2, 9);
  list->Register(key2_, "10.0.0.5");
  EXPECT_EQ(JournalOf(*list, "10.0.0.5"), (Lines{"Sale 1", "Sale 2", "NEW SESSION - 14:02:09"}));
  list->AddMessage("10.0.0.5", "Sale 3");
  list.reset();  // the server ends
  EXPECT_EQ(ReadFileText(day_file), "Sale 1\r\nSale 2\r\nNEW SESSION - 14:02:09\r\nSale 3\r\n");

  // The next day starts a new file; with SaveJournals off nothing is written.
  now_ = At(2016, 6, 22);
  ini_.WriteBoolSetting(kSaveJournals, false);
  // The list is made anew after the date and the setting have changed. With no file for 22 June,
  // the journal starts empty and gets no session line.
  list = MakeList();
  list->Register(key3_, "10.0.0.5");
  list->AddMessage("10.0.0.5", "Sale 4");
  EXPECT_EQ(JournalOf(*list, "10.0.0.5"), Lines{"Sale 4"});
  EXPECT_FALSE(fs::exists(data_ / "Journals/10.0.0.5 16-06-22.txt"));
}

TEST_F(Journals, MemoryHoldsTheNewestLinesAndTheDayFileAll) {
  auto list = MakeList();
  list->Register(key1_, "10.0.0.5");
  const size_t total = TClientJournal::kMaxLines + 5;
  std::string text;
  for (size_t i = 1; i <= total; ++i) text += "line " + std::to_string(i) + "#13#10";
  list->AddMessage("10.0.0.5", text);
  Lines held = JournalOf(*list, "10.0.0.5");
  ASSERT_EQ(held.size(), TClientJournal::kMaxLines);
  EXPECT_EQ(held.front(), "line 6");
  EXPECT_EQ(held.back(), "line " + std::to_string(total));
  // Read while the terminal is still registered, so lines must reach the file as they arrive and
  // not only when the journal closes.
  std::string file = ReadFileText(data_ / "Journals/10.0.0.5 16-06-21.txt");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), static_cast<long>(total));
  EXPECT_EQ(file.rfind("line 1\r\n", 0), 0u);

  // Long lines are bounded by their bytes; the newest line always stays.
  std::string big(TClientJournal::kMaxBytes / 2 + 1, 'x');
  list->AddMessage("10.0.0.5", big + "#13#10" + big + "#13#10" + big);
  held = JournalOf(*list, "10.0.0.5");
  EXPECT_EQ(held.size(), 1u);
  // This line alone is over the limit, yet it is kept because it is the newest.
  list->AddMessage("10.0.0.5", std::string(TClientJournal::kMaxBytes + 1, 'y'));
  EXPECT_EQ(JournalOf(*list, "10.0.0.5").size(), 1u);

  // Back the same day: the tail of the long day file is loaded, not the whole of it.
  list.reset();
  list = MakeList();
  list->Register(key2_, "10.0.0.5");
  held = JournalOf(*list, "10.0.0.5");
  // The last line in the file is itself longer than the byte limit, so none of it fits beside the
  // new session line. The size is asserted first because the next check indexes the list.
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].rfind("NEW SESSION - ", 0), 0u);
}

TEST_F(Journals, ColumnOrderAndRearrange) {
  auto list = MakeList();
  list->Register(key1_, "10.0.0.1");
  list->Register(key2_, "10.0.0.2");
  list->Register(key3_, "10.0.0.3");
  EXPECT_EQ(list->Addresses(), (Lines{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));

  const std::string refused = "Client list has been changed. All changes will be discarded";
  // A returned text means refusal, an empty optional means success. The three refused orders lack
  // an address, name one that is not connected, and repeat one while the count of three still
  // fits.
  EXPECT_EQ(list->Rearrange({"10.0.0.3", "10.0.0.1"}).value_or(""), refused);
  EXPECT_EQ(list->Rearrange({"10.0.0.3", "10.0.0.9", "10.0.0.1"}).value_or(""), refused);
  EXPECT_EQ(list->Rearrange({"10.0.0.3", "10.0.0.3", "10.0.0.1"}).value_or(""), refused);
  // A refused order changes neither the columns nor the disk.
  EXPECT_EQ(list->Addresses(), (Lines{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_FALSE(fs::exists(data_ / "Journals.txt"));

  EXPECT_FALSE(list->Rearrange({"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(list->Addresses(), (Lines{"10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(ReadFileText(data_ / "Journals.txt"), "10.0.0.3\r\n10.0.0.1\r\n10.0.0.2\r\n");

  // Saved addresses come first, in saved order, whenever terminals come and go.
  list->Unregister(key1_);
  list->Unregister(key3_);
  list->Register(4, "10.0.0.4");
  list->Register(key3_, "10.0.0.3");
  // The saved order is 3, 1, 2. Terminal 1 is gone, so 3 and 2 lead, and 4, which was never saved,
  // comes last although it registered before 3 came back.
  EXPECT_EQ(list->Addresses(), (Lines{"10.0.0.3", "10.0.0.2", "10.0.0.4"}));
}

TEST_F(Journals, SaveAsProposesTheFirstFreeNumber) {
  auto list = MakeList();
  list->Register(key1_, "10.0.0.5");
  list->AddMessage("10.0.0.5", "Sale 1#13#10Sale 2");
  const std::string first = data_ / "Debug/Till 10.0.0.5_0.txt";
  // The name is made from the resolved terminal name and a number counted from 0. Asking for it
  // creates no file, so asking twice gives the same answer.
  EXPECT_EQ(list->SaveAsName("10.0.0.5"), first);
  EXPECT_EQ(list->SaveAsName("10.0.0.5"), first);  // nothing saved yet
  EXPECT_EQ(list->SaveAs("10.0.0.5"), first);
  EXPECT_EQ(ReadFileText(first), "Sale 1\r\nSale 2\r\n");
  // Number 0 is now taken on disk, so the next proposal is 1.
  EXPECT_EQ(list->SaveAsName("10.0.0.5"), data_ / "Debug/Till 10.0.0.5_1.txt");
  // There is no journal for this address, so there is nothing to save.
  EXPECT_THROW(list->SaveAs("10.0.0.9"), std::exception);
}

TEST(JournalFiles, CleanupDeletesFilesOlderThanThePeriod) {
  TempDir dir;
  // The last four names are no dated journal files (no date, month 13, a letter in the day,
  // another extension) and must survive any period. The .TXT in capitals does count as one.
  const Lines names = {"10.0.0.5 16-06-21.txt", "10.0.0.5 16-06-20.txt", "10.0.0.6 16-06-19.txt",
                       "10.0.0.6 16-05-30.txt", "10.0.0.7 15-12-31.TXT", "notes.txt",
                       "10.0.0.5 16-13-01.txt", "10.0.0.5 16-06-0x.txt", "10.0.0.5 16-06-01.log"};
  struct Case {
    int period;
    Lines kept;  // of the dated journal files
  } cases[] = {
      {0,
       {"10.0.0.5 16-06-21.txt", "10.0.0.5 16-06-20.txt", "10.0.0.6 16-06-19.txt",
        "10.0.0.6 16-05-30.txt", "10.0.0.7 15-12-31.TXT"}},
      {1, {"10.0.0.5 16-06-21.txt", "10.0.0.5 16-06-20.txt"}},
      {2, {"10.0.0.5 16-06-21.txt", "10.0.0.5 16-06-20.txt", "10.0.0.6 16-06-19.txt"}},
      {365,
       {"10.0.0.5 16-06-21.txt", "10.0.0.5 16-06-20.txt", "10.0.0.6 16-06-19.txt",
        "10.0.0.6 16-05-30.txt", "10.0.0.7 15-12-31.TXT"}},
  };
  // Counted from 21 June 2016, period 1 keeps files up to one day old, so 16-06-19 goes; period 2
  // keeps it. Period 0 deletes nothing. With 365, the file of 15-12-31 is 173 days old and stays.
  for (const Case& c : cases) {
    // Written again for each case, because the period before may have deleted some.
    for (const std::string& n : names) std::ofstream(dir / n) << "x";
    CleanJournalFiles(dir.path(), c.period, At(2016, 6, 21));
    for (const std::string& n : names) {
      bool dated = n.find("16-13") == std::string::npos && n.find("0x") == std::string::npos &&
                   n.find(".log") == std::string::npos && n != "notes.txt";
      // A name without a valid date is expected to stay; a dated one stays only if the case lists
      // it.
      bool expect = !dated || std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end();
      EXPECT_EQ(fs::exists(dir / n), expect) << "period " << c.period << ": " << n;
    }
  }
}

}  // namespace
}  // namespace kelvane
