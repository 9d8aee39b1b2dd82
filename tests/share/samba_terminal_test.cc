// Windows terminals on a Samba share of the data folder, end to end: a Samba server of the
// test's own serves the folder as docs/DEPLOY.md sets it up, and an SMB2 client (impacket)
// plays the terminal, appending the way a Clipper program does, holding locks and share modes.
// The server's services work on the same tables. Nothing acknowledged is lost, nothing a
// terminal holds is replaced. Skipped without Samba, impacket or root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "data/known_indexes.h"
#include "data/remote_dbf.h"
#include "data/srvdm.h"
#include "dbf/dbcheck.h"
#include "dbf/serverlock.h"
#include "dbf/tablecreator.h"
#include "dbf/tabledataset.h"
#include "platform/foreign_open.h"
#include "platform/strutil.h"
#include "support/samba.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

using Lines = std::vector<std::string>;
const std::string S = "\xA6";  // "¦"

class SambaTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = SambaMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    std::filesystem::create_directories(data_);
    samba_ = std::make_unique<SambaServer>(dir_ / "samba", data_);
    ASSERT_TRUE(samba_->Listening()) << "smbd did not listen; see " << samba_->Log();
  }
  void TearDown() override {
    SetForeignOpenCheck(nullptr);
    samba_.reset();
  }

  // The server asks this Samba, afresh every time, which files its clients have open.
  void CheckSamba() {
    SmbOpenFileCheck::Options options = samba_->CheckOptions();
    options.log = [this](const std::string& line) { samba_log_.push_back(line); };
    check_ = std::make_unique<SmbOpenFileCheck>(options);
    SetForeignOpenCheck([this](const std::string& path) { return check_->Check(path); });
  }

  void MakeTable(const std::string& name, const Lines& fields, const std::vector<Lines>& rows) {
    TableDataSet ds;
    ds.SetDatabaseName(data_);
    ds.SetTableName(name);
    TableCreator creator;
    creator.DBFTable = &ds;
    creator.AutoOverwrite = true;
    creator.CreateFields = fields;
    ASSERT_TRUE(creator.Create());
    for (const Lines& row : rows) {
      ds.Append();
      for (size_t i = 0; i < row.size(); ++i) ds.Fields(static_cast<int>(i)).SetAsString(row[i]);
      ds.Post();
    }
    ds.Close();
  }
  void BuildIndex(const std::string& table, const std::string& file, const std::string& key,
                  const std::string& condition = "") {
    TableDataSet ds;
    ds.SetDatabaseName(data_);
    ds.SetTableName(table);
    ds.Open();
    ds.CreateIndex(file, "", false, true, condition, key);
  }
  Lines AskDbf(const Lines& request) {
    TRxTx rx("dbf", false);
    rx.SetRequestLines(request);
    rx.BeginRequest();
    NetDbf(rx, data_);
    return rx.ReplyLines();
  }
  // Every record's fields as the dataset reads them, joined by "¦".
  Lines Records(const std::string& table) {
    Lines out;
    TableDataSet ds;
    ds.SetDatabaseName(data_);
    ds.SetTableName(table);
    ds.Open();
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string line;
      for (int i = 0; i < ds.FieldCount(); ++i) line += (i ? S : "") + ds.Fields(i).AsString();
      out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  const std::string data_ = dir_ / "data";
  std::unique_ptr<SambaServer> samba_;
  std::unique_ptr<SmbOpenFileCheck> check_;
  Lines samba_log_;
};

bool IsOk(const Lines& reply) {
  return reply.size() == 1 && reply[0].rfind("STAT" + S + "OK" + S, 0) == 0;
}

// A terminal appending 100 records the Clipper way beside 100 DBF APPEND requests to the same
// table, one of each at a time: every record of both is there once, and the index the server
// keeps (of its own records) is sound.
TEST_F(SambaTerminalTest, TerminalAppendsBesideDbfAppendsLoseNothing) {
  constexpr int kEach = 100;
  MakeTable("ITEMS", {"CODE;N;5;0", "DESC;C;10;0"}, {{"1", "start"}});
  BuildIndex("ITEMS", "ITEMSRV.NTX", "CODE", "DESC = \"server\"");
  AddIndexSource("smb test", [](std::string_view table) {
    return SameText(table, "items.dbf") ? Lines{"ITEMSRV.NTX"} : Lines{};
  });
  struct Unregister {
    ~Unregister() { RemoveIndexSource("smb test"); }
  } unregister;

  SmbTerminal terminal(samba_->Port());
  ASSERT_EQ(terminal.Ask("open ITEMS.DBF"), "OK");
  std::set<std::string> terminal_numbers;
  for (int i = 0; i < kEach; ++i) {
    char fields[32];
    std::snprintf(fields, sizeof fields, "%5dterminal", 1000 + i);
    ASSERT_TRUE(terminal.Send("append ITEMS.DBF " + std::string(fields)));
    const Lines reply = AskDbf({"DBF" + S + "APPEND" + S + "ITEMS", "DATA", "CODE" + S + "DESC",
                                std::to_string(2000 + i) + S + "server", S + "DATA"});
    const std::string answer = terminal.Answer();
    ASSERT_EQ(answer.rfind("OK ", 0), 0u) << answer;
    EXPECT_TRUE(terminal_numbers.insert(answer.substr(3)).second) << answer;
    ASSERT_TRUE(IsOk(reply)) << (reply.empty() ? "" : reply[0]);
  }
  ASSERT_EQ(terminal.Ask("close ITEMS.DBF"), "OK");

  std::map<std::string, int> seen;
  for (const std::string& row : Records("ITEMS")) ++seen[row];
  EXPECT_EQ(seen.size(), 1u + 2 * kEach);
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ((seen[std::to_string(1000 + i) + S + "terminal"]), 1) << 1000 + i;
    EXPECT_EQ((seen[std::to_string(2000 + i) + S + "server"]), 1) << 2000 + i;
  }
  DbCheck::Report report = DbCheck::Check(data_ + "/ITEMS.DBF", {"ITEMSRV.NTX"});
  EXPECT_TRUE(report.Sound()) << report.Text();
  EXPECT_NE(report.Text().find(std::to_string(kEach) + " entries"), std::string::npos)
      << report.Text();
}

struct FileState {
  ino_t inode = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::string& path) {
  FileState state;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) state.inode = st.st_ino;
  std::ifstream in(path, std::ios::binary);
  state.bytes.assign(std::istreambuf_iterator<char>(in), {});
  return state;
}

// A terminal that opened a table, its memo file or its index deny-all just before REINDEX: none
// of the three files is replaced or rewritten, and REINDEX says why.
TEST_F(SambaTerminalTest, ReindexLeavesWhatATerminalHoldsAlone) {
  CheckSamba();
  Lines messages;
  TSrvDM::Hooks hooks;
  hooks.message_box = [&](const std::string& text, const std::string& title) {
    messages.push_back(title + ": " + text);
  };
  TSrvDM dm(std::move(hooks));
  dm.SetDataPath(data_, data_);
  const Lines files = {"WPOSMENU.DBF", "WPOSMENU.DBT", "WPOSMENU.NTX"};
  for (const std::string& held : files) {
    SCOPED_TRACE(held);
    MakeTable("WPOSMENU", {"MENU_NO;C;3;0", "ITEM_NO;C;3;0", "NOTE;M;10;0"},
              {{"1", "1", "soup of the day"}, {"1", "2", "bread"}, {"2", "1", "tea"}});
    {  // a deleted record: a pack would write a new table
      TableDataSet ds;
      ds.SetDatabaseName(data_);
      ds.SetTableName("WPOSMENU");
      ds.Open();
      ds.First();
      ds.Delete();
    }
    BuildIndex("WPOSMENU", "WPOSMENU.NTX", "(menu_no+item_no)");
    std::map<std::string, FileState> before;
    for (const std::string& f : files) before[f] = StateOf(data_ + "/" + f);

    SmbTerminal terminal(samba_->Port());
    ASSERT_EQ(terminal.Ask("open " + held + " deny-all"), "OK");
    messages.clear();
    const std::string error = dm.ReindexGeneralData(nullptr, true);
    // Nothing replaced; the table and its memo file as they were (no pack); the index as it was
    // when the terminal holds it (an index nobody holds may be rebuilt in place).
    for (const std::string& f : files) {
      const FileState now = StateOf(data_ + "/" + f);
      EXPECT_EQ(now.inode, before[f].inode) << f << " was replaced";
      if (f != "WPOSMENU.NTX" || f == held) {
        EXPECT_TRUE(now.bytes == before[f].bytes) << f << " was changed";
      }
    }
    const std::string said = error + (messages.empty() ? "" : messages[0]);
    EXPECT_NE(said.find("WPOSMENU"), std::string::npos) << said;
    EXPECT_TRUE(said.find("in use") != std::string::npos ||
                said.find("Could not get exclusive access") != std::string::npos)
        << said;
    ASSERT_EQ(terminal.Ask("close " + held), "OK");
  }
  EXPECT_EQ(samba_log_, Lines{});

  // Nobody holding anything: the table is packed and indexed.
  ASSERT_EQ(dm.ReindexGeneralData(nullptr, true), "");
  EXPECT_EQ(Records("WPOSMENU").size(), 2u);
  DbCheck::Report report = DbCheck::Check(data_ + "/WPOSMENU.DBF", {"WPOSMENU.NTX"});
  EXPECT_TRUE(report.Sound()) << report.Text();
}

// A randomized mix for KELVANE_SMB_MIX_SECONDS seconds (default 3; bench/share/smb-mix runs it
// longer): two terminals on the share append the Clipper way and lock and unlock records, while
// the server answers DBF APPEND requests of one to three records and DBF READs, and tries to
// pack the table now and then (refused while a terminal has it open). Afterwards every
// acknowledged record is there once and the server's index is sound.
TEST_F(SambaTerminalTest, RandomMixLosesNothing) {
  CheckSamba();
  const char* env = std::getenv("KELVANE_SMB_MIX_SECONDS");
  const double seconds = env != nullptr ? std::atof(env) : 3.0;
  const char* seed_env = std::getenv("KELVANE_SMB_MIX_SEED");
  const unsigned seed =
      seed_env != nullptr ? static_cast<unsigned>(std::atol(seed_env)) : std::random_device{}();
  std::printf("seed %u, %.0f s\n", seed, seconds);
  MakeTable("MIX", {"WHO;C;10;0", "N;N;8;0"}, {{"start", "0"}});
  BuildIndex("MIX", "MIXSRV.NTX", "N", "WHO = \"server\"");
  AddIndexSource("smb mix", [](std::string_view table) {
    return SameText(table, "mix.dbf") ? Lines{"MIXSRV.NTX"} : Lines{};
  });
  struct Unregister {
    ~Unregister() { RemoveIndexSource("smb mix"); }
  } unregister;

  // The run's time counts from the moment both terminals have the table open.
  std::mutex mu;
  std::condition_variable started;
  int ready = 0;
  std::chrono::steady_clock::time_point end_time;
  const auto start = [&](bool terminal) {
    std::unique_lock lock(mu);
    if (terminal && ++ready == 2) {
      end_time = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
      started.notify_all();
    }
    started.wait(lock, [&] { return ready >= 2; });
    return end_time;
  };
  std::multiset<std::string> acknowledged;  // "<who>¦<n>" of every acknowledged record
  std::atomic<int> operations{0}, server_records{0}, terminal_records{0}, reads{0}, packs{0},
      packs_refused{0}, locks{0}, failures{0};
  std::string failure;
  const auto fail = [&](const std::string& what) {
    std::lock_guard lock(mu);
    if (failure.empty()) failure = what;
    ++failures;
    ready = 2;  // nobody waits for a terminal that gave up
    started.notify_all();
  };

  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 random(seed + t);
      SmbTerminal terminal(samba_->Port());
      if (terminal.Ask("open MIX.DBF") != "OK") return fail("terminal open");
      const auto end = start(true);
      const std::string who = "term" + std::to_string(t);
      for (int n = 1; std::chrono::steady_clock::now() < end; ++n) {
        if (random() % 4 == 0) {  // a record lock, held a moment
          const std::string range = std::to_string(1000000001 + random() % 50) + " 1";
          if (terminal.Ask("lock MIX.DBF " + range) == "OK") {
            ++locks;
            if (terminal.Ask("unlock MIX.DBF " + range) != "OK") fail("terminal unlock");
          }
        } else {
          char fields[32];
          std::snprintf(fields, sizeof fields, "%-10s%8d", who.c_str(), n);
          const std::string answer = terminal.Ask("append MIX.DBF " + std::string(fields));
          if (answer.rfind("OK ", 0) != 0) return fail("terminal append: " + answer);
          ++terminal_records;
          std::lock_guard lock(mu);
          acknowledged.insert(who + S + std::to_string(n));
        }
        ++operations;
      }
      terminal.Ask("close MIX.DBF");
    });
  }
  workers.emplace_back([&] {
    std::mt19937 random(seed + 7);
    const auto end = start(false);
    int n = 0;
    while (std::chrono::steady_clock::now() < end) {
      const unsigned op = random() % 10;
      if (op < 6) {
        Lines request = {"DBF" + S + "APPEND" + S + "MIX", "DATA", "WHO" + S + "N"};
        std::vector<int> numbers;
        for (unsigned k = random() % 3; k < 3; ++k) {
          numbers.push_back(++n);
          request.push_back("server" + S + std::to_string(n));
        }
        request.push_back(S + "DATA");
        const Lines reply = AskDbf(request);
        if (!IsOk(reply)) return fail("DBF APPEND: " + (reply.empty() ? "" : reply[0]));
        server_records += static_cast<int>(numbers.size());
        std::lock_guard lock(mu);
        for (int k : numbers) acknowledged.insert("server" + S + std::to_string(k));
      } else if (op < 9) {
        const Lines reply = AskDbf({"DBF" + S + "READ" + S + "MIX", "FIELDS=N"});
        if (reply.empty() || reply.back().rfind("STAT" + S + "OK" + S, 0) != 0) {
          return fail("DBF READ: " + (reply.empty() ? "" : reply.back()));
        }
        ++reads;
      } else {
        TableDataSet ds;
        ds.SetDatabaseName(data_);
        ds.SetTableName("MIX");
        ds.SetLockProtocol(LockProtocol::ClipLock);
        struct Quiet : SafePackReporter {
          void SafePackFailed(const std::string&, const std::string&) override {}
        } quiet;
        ++packs;
        if (!SafePackWithIndexes(ds, {"MIXSRV.NTX"}, &quiet)) ++packs_refused;
      }
      ++operations;
    }
  });
  for (std::thread& w : workers) w.join();
  ASSERT_EQ(failure, "");

  std::multiset<std::string> on_disk;
  for (const std::string& row : Records("MIX")) {
    if (row.rfind("start", 0) != 0) on_disk.insert(row);
  }
  size_t lost = 0, twice = 0;
  for (const std::string& r : acknowledged) lost += on_disk.count(r) == 0;
  for (const std::string& r : on_disk) twice += on_disk.count(r) > 1;
  std::printf(
      "operations %d: terminal records %d, server records %d, reads %d, record locks %d, "
      "packs %d (%d refused); on disk %zu, lost %zu, twice %zu\n",
      operations.load(), terminal_records.load(), server_records.load(), reads.load(),
      locks.load(), packs.load(), packs_refused.load(), on_disk.size(), lost, twice);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(twice, 0u);
  EXPECT_EQ(on_disk.size(), acknowledged.size());
  EXPECT_GT(terminal_records.load(), 0);
  EXPECT_GT(server_records.load(), 0);
  DbCheck::Report report = DbCheck::Check(data_ + "/MIX.DBF", {"MIXSRV.NTX"});
  EXPECT_TRUE(report.Sound()) << report.Text();
  EXPECT_EQ(samba_log_, Lines{});
}

}  // namespace
}  // namespace kelvane
