// Links planted in the shared data folder, against the real program: a table that is a link to
// a table elsewhere, a "Print" folder that is a link to another folder and a journal day file
// that is a link. None of them lets a terminal read or change anything outside the data folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "support/child.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

namespace fs = std::filesystem;
const std::string S = "\xA6";

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Several lines as one block request: "B¦<bytes>¦C" and the lines.
std::string Block(const std::string& lines) {
  return "B" + S + std::to_string(lines.size()) + S + "C\r\n" + lines;
}

// Today's journal day file of a terminal, "<address> yy-mm-dd.txt".
std::string JournalDayFile(const std::string& address) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%y-%m-%d", &tm);
  return address + " " + stamp + ".txt";
}

TEST(DataFolderLinks, LinksOutOfTheDataFolderLeadNowhere) {
  TempDir data, config, outside;
  Child create =
      Spawn({KELVANE_SERVER_BIN, "--create", "--data", data.path(), "--config-dir", config.path()});
  ReadLines(create.out, 1000);
  ::close(create.out);
  ASSERT_EQ(0, Wait(create.pid));

  // A table outside, reached by a link with a table's name.
  DbfBuilder::Create(outside / "secret.dbf", DbfKind::Clipper, {{"WORD", 'C', 20, 0}});
  {
    TableDataSet ds;
    ds.SetDatabaseName(outside.path());
    ds.SetTableName("secret.dbf");
    ds.Open();
    ds.Append();
    ds.FieldByName("WORD").SetAsString("swordfish");
    ds.Post();
    ds.Close();
  }
  const std::string secret_table = ReadFileText(outside / "secret.dbf");
  fs::create_symlink(outside / "secret.dbf", data / "LEAK.DBF");
  // The print folder replaced by a link to a folder outside, holding a job of its own.
  fs::create_directories(outside / "spool");
  Write(outside / "spool/KP1.000", "private letter");
  fs::remove_all(data / "Print");
  fs::create_symlink(outside / "spool", data / "Print");
  // Today's journal of this terminal, a link to a file outside.
  Write(outside / "notes.txt", "bank details\r\n");
  fs::create_directories(data / "Journals");
  fs::create_symlink(outside / "notes.txt", data / ("Journals/" + JournalDayFile("127.0.0.1")));

  Child srv = Spawn({KELVANE_SERVER_BIN, "--data", data.path(), "--config-dir", config.path(),
                     "--request-port", "0", "--broadcast-port", "0"});
  const std::string banner = ReadLines(srv.out, 1);
  const int port = std::atoi(NumberAfter(banner, "request port ").c_str());
  const int bport = std::atoi(NumberAfter(banner, "broadcast port ").c_str());
  ASSERT_TRUE(port > 0 && bport > 0) << banner;
  auto ask = [&](const std::string& request) {
    Terminal t(port);
    if (!t.connected()) return std::string();
    t.Send(request);
    return t.ReadAll(20000ms);
  };

  struct Case {
    std::string request;
    std::string reply_start;  // the reply is one refusal that begins so
  } cases[] = {
      {"DBF" + S + "READ" + S + "LEAK\r\n", "STAT" + S + "TDM.DBF_Read - "},
      {Block("DBF" + S + "APPEND" + S + "LEAK\r\nDATA\r\nWORD\r\nmine\r\n" + S + "DATA\r\n"),
       "STAT" + S + "TDM.DBF_Append - "},
      {"PRINT" + S + "REQUEST" + S + "KP1\r\n",
       "STAT" + S + "Net_Print - Could not assign print file : "},
      {"PRINT" + S + "CONTENT" + S + "KP1.000\r\n", "STAT" + S + "Net_Print - "},
  };
  for (const Case& c : cases) {
    const std::string reply = ask(c.request);
    EXPECT_EQ(reply.rfind(c.reply_start, 0), 0u) << c.request << " -> " << reply;
    for (const char* word : {"swordfish", "private letter"}) {
      EXPECT_EQ(reply.find(word), std::string::npos) << c.request << " -> " << reply;
    }
  }

  // The terminal's journal starts empty and its lines go nowhere outside.
  Terminal broadcast(bport);
  ASSERT_TRUE(broadcast.connected());
  const std::string clients = "JOURNAL" + S + "CLIENTS\r\n";
  ASSERT_TRUE(WaitFor([&] { return ask(clients).find("127.0.0.1") != std::string::npos; },
                      10000ms));
  const std::string added = ask("JOURNAL" + S + "ADD" + S + "Sale 12\r\n");
  EXPECT_EQ(added.rfind("STAT" + S + "OK" + S, 0), 0u) << added;
  const std::string journal = ask("JOURNAL" + S + "GET" + S + "127.0.0.1\r\n");
  EXPECT_NE(journal.find("Sale 12"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("bank details"), std::string::npos) << journal;

  ::kill(srv.pid, SIGTERM);
  EXPECT_EQ(Wait(srv.pid), 0);
  ::close(srv.out);

  EXPECT_EQ(ReadFileText(outside / "secret.dbf"), secret_table);
  EXPECT_EQ(ReadFileText(outside / "notes.txt"), "bank details\r\n");
  std::vector<std::string> spool;
  for (const auto& e : fs::directory_iterator(outside / "spool")) {
    spool.push_back(e.path().filename().string());
  }
  EXPECT_EQ(spool, std::vector<std::string>{"KP1.000"});
  EXPECT_EQ(ReadFileText(outside / "spool/KP1.000"), "private letter");
}

}  // namespace
}  // namespace kelvane
