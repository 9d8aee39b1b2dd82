// The shop-wide counters and REINDEX through a running server: a folder made with --create,
// terminals asking GLOBAL¦TRANS at the same time as other programs increment the counter under
// their record locks, and the progress lines of a reindex reaching the terminal that asked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "support/child.h"
#include "support/files.h"
#include "support/tables.h"
#include "support/temp_dir.h"
#include "support/terminal.h"
#include "support/test_server.h"

namespace kelvane {
namespace {

constexpr int kTerminals = 8;
constexpr int kRequestsEach = 500;
constexpr int kDirectWriters = 2;
constexpr int kDirectEach = 500;

// Another program of the shop: takes the next number the way every writer of the counters table
// does, under the record lock, and writes each number it took to `out`, one per line.
[[noreturn]] void IncrementDirectly(const std::string& dir, int out, int start_fd) {
  char go;
  if (::read(start_fd, &go, 1) != 1) ::_exit(3);
  TableDataSet ds;
  ds.SetDatabaseName(dir);
  ds.SetTableName("NEXTRANS.DBF");
  ds.SetLockProtocol(LockProtocol::ClipLock);
  std::string taken;
  try {
    ds.Open();
    for (int i = 0; i < kDirectEach; ++i) {
      ds.First();
      for (;;) {
        try {
          ServerLock(ds);
          break;
        } catch (const std::exception&) {  // busy for 100 ms: try again
        }
      }
      ds.Edit();
      int64_t n = ds.FieldByName("NUMBER").AsInteger() + 1;
      ds.FieldByName("NUMBER").SetAsInteger(n);
      ds.Post();
      ds.UnlockTable();
      taken += std::to_string(n) + "\n";
    }
    ds.Close();
  } catch (const std::exception&) {
    ::_exit(2);
  }
  ssize_t written = ::write(out, taken.data(), taken.size());
  ::_exit(written == static_cast<ssize_t>(taken.size()) ? 0 : 4);
}

// The number in a reply "NUMBER¦<n>" + "STAT¦OK¦<ms>", or -1.
int64_t NumberIn(const std::string& reply) {
  size_t at = reply.find("NUMBER\xA6");
  if (at == std::string::npos || reply.find("STAT\xA6OK\xA6") == std::string::npos) return -1;
  return std::stoll(reply.substr(at + 7));
}

class GeneralDataServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Child create = Spawn(
        {KELVANE_SERVER_BIN, "--create", "--data", data_.path(), "--config-dir", config_.path()});
    ReadLines(create.out, 1000);
    ::close(create.out);
    ASSERT_EQ(0, Wait(create.pid));
  }
  void Start() {
    srv_ = Spawn(TestServerArgs(
        {KELVANE_SERVER_BIN, "--data", data_.path(), "--config-dir", config_.path()}));
    // A start that repairs damaged tables asks Samba (where it is installed) before each file it
    // rebuilds: allow it a minute on a loaded machine.
    std::string banner = ReadLines(srv_.out, 1, 60000);
    port_ = std::atoi(NumberAfter(banner, "request port ").c_str());
    ASSERT_GT(port_, 0) << banner;
  }
  void TearDown() override {
    if (srv_.pid > 0) {
      ::kill(srv_.pid, SIGTERM);
      EXPECT_EQ(0, Wait(srv_.pid));
      ::close(srv_.out);
    }
  }
  std::string Request(const std::string& line) {
    Terminal t(port_);
    if (!t.connected()) return {};
    t.Send(line + "\r\n");
    return t.ReadAll(60000ms);
  }

  TempDir data_, config_;
  Child srv_;
  int port_ = 0;
};

TEST_F(GeneralDataServer, EveryNumberIsHandedOutOnceWhateverElseWritesTheCounter) {
  // The other programs are forked before any thread exists; they wait for the start signal.
  int numbers[2], start[2];
  ASSERT_EQ(0, ::pipe(numbers));
  ASSERT_EQ(0, ::pipe(start));
  std::vector<pid_t> writers;
  for (int i = 0; i < kDirectWriters; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) IncrementDirectly(data_.path(), numbers[1], start[0]);
    writers.push_back(pid);
  }
  ::close(numbers[1]);
  ::close(start[0]);
  Start();

  std::vector<std::vector<int64_t>> got(kTerminals);
  std::vector<std::thread> terminals;
  for (int i = 0; i < kTerminals; ++i) {
    terminals.emplace_back([&, i] {
      for (int r = 0; r < kRequestsEach; ++r)
        got[i].push_back(NumberIn(Request("GLOBAL\xA6TRANS")));
    });
  }
  ASSERT_EQ(kDirectWriters, ::write(start[1], "gg", kDirectWriters));
  for (std::thread& t : terminals) t.join();
  for (pid_t pid : writers) EXPECT_EQ(0, Wait(pid));
  ::close(start[1]);
  std::string direct = ReadLines(numbers[0], kDirectWriters * kDirectEach);
  ::close(numbers[0]);

  std::vector<int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  for (size_t pos = 0, end; (end = direct.find('\n', pos)) != std::string::npos; pos = end + 1) {
    all.push_back(std::stoll(direct.substr(pos, end - pos)));
  }
  const int64_t total = kTerminals * kRequestsEach + kDirectWriters * kDirectEach;
  ASSERT_EQ(static_cast<size_t>(total), all.size());
  std::sort(all.begin(), all.end());
  for (int64_t i = 0; i < total; ++i) ASSERT_EQ(i + 1, all[static_cast<size_t>(i)]);
  EXPECT_EQ(std::to_string(total), Rows(data_ / "NEXTRANS.DBF").at(0).at("NUMBER"));
}

// Bytes appended to, or cut from, the end of a file.
void Append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

TEST_F(GeneralDataServer, DamagedFilesAreReportedAndTheRestIsServed) {
  namespace fs = std::filesystem;
  // POSLINE.DBF with a record cut short after 10 bytes (the end-of-file mark goes with it);
  // WPOSMENU.NTX cut in the middle of its root page; CLUB.DBF's header counting 7 records.
  const std::string posline = data_ / "POSLINE.DBF";
  fs::resize_file(posline, fs::file_size(posline) - 1);
  Append(posline, std::string(10, 'x'));
  fs::resize_file(data_ / "WPOSMENU.NTX", 1024 + 300);
  {
    std::fstream club(data_ / "CLUB.DBF", std::ios::binary | std::ios::in | std::ios::out);
    club.seekp(4);
    club.put(7);
  }
  Start();
  EXPECT_EQ(1, NumberIn(Request("GLOBAL\xA6TRANS")));

  std::string log;
  for (const auto& e : fs::directory_iterator(data_ / "Debug")) {
    if (e.path().filename().string().rfind("STATUS-", 0) == 0) log += ReadFileText(e.path());
  }
  EXPECT_NE(std::string::npos,
            log.find("POSLINE.DBF: the header counts 1 records, the file holds 1 whole records "
                     "and 10 bytes of a cut-short one"))
      << log;
  EXPECT_NE(std::string::npos, log.find("CLUB.DBF: the header counts 7 records")) << log;
  EXPECT_NE(std::string::npos, log.find("Index WPOSMENU.NTX of WPOSMENU.DBF is damaged")) << log;
  // The start's reindex made the index whole again.
  EXPECT_EQ(0u, fs::file_size(data_ / "WPOSMENU.NTX") % 1024);
}

TEST_F(GeneralDataServer, DbfReadsTheDataFolder) {
  Start();
  Request("GLOBAL\xA6PIZZA");
  EXPECT_NE(std::string::npos,
            Request("DBF\xA6READ\xA6nextrans")
                .find("DBF\xA6READ\xA6nextrans\r\nDATA\r\nNUMBER;N;9;0\xA6PIZZA;N;3;0\r\n"
                      "0\xA6"
                      "1\r\n\xA6"
                      "DATA\r\nSTAT\xA6OK\xA6"));
  EXPECT_NE(std::string::npos, Request("DBF\xA6HELP").find("DBF\xA6READ"));
}

TEST_F(GeneralDataServer, ATerminalThatGoesAwayDoesNotStopItsReindex) {
  namespace fs = std::filesystem;
  // POSLINE.DBF with enough records that its reindex outlasts the terminal.
  {
    const std::string path = data_ / "POSLINE.DBF";
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    unsigned char head[12];
    f.read(reinterpret_cast<char*>(head), sizeof head);
    const size_t header_length = head[8] | head[9] << 8, record_length = head[10] | head[11] << 8;
    constexpr uint32_t kRecords = 50000;
    std::string records;
    for (uint32_t i = 0; i < kRecords; ++i) {
      std::string r(record_length, ' ');
      std::string n = std::to_string(i * 7919 % kRecords);
      r.replace(1, n.size(), n);  // CODE, the first field
      records += r;
    }
    records += '\x1A';
    f.seekp(static_cast<std::streamoff>(header_length));
    f.write(records.data(), static_cast<std::streamsize>(records.size()));
    const char count[4] = {static_cast<char>(kRecords & 0xFF),
                           static_cast<char>(kRecords >> 8 & 0xFF),
                           static_cast<char>(kRecords >> 16 & 0xFF), 0};
    f.seekp(4);
    f.write(count, 4);
  }
  Start();
  const auto before = fs::last_write_time(data_ / "DbtPrice.NTX");

  {
    Terminal t(port_);
    ASSERT_TRUE(t.connected());
    t.Send("REINDEX\r\n");
    const std::string first = "PROGRESS\xA6Reindex General Data\r\n";
    ASSERT_EQ(first, t.ReadBytes(first.size()));
    t.Reset();  // gone, with a reset, while its reindex runs
  }
  // The reindex runs on to its last table, DBTPRICE.DBF, with nobody reading its progress; a
  // counter is served meanwhile (it waits for one table at most).
  EXPECT_EQ(1, NumberIn(Request("GLOBAL\xA6TRANS")));
  EXPECT_TRUE(
      WaitFor([&] { return fs::last_write_time(data_ / "DbtPrice.NTX") > before; }, 120000ms));
}

TEST_F(GeneralDataServer, ReindexSendsProgressToTheTerminalThatAsked) {
  Start();
  std::string reply = Request("REINDEX");
  EXPECT_EQ(0u, reply.find("PROGRESS\xA6Reindex General Data\r\n")) << reply;
  EXPECT_NE(std::string::npos, reply.find("PROGRESS\xA6POSLINE.DBF\r\n"));
  EXPECT_NE(std::string::npos, reply.find("PROGRESS\xA6+\xA6Processing WPOSMENU.DBF 100%\r\n"));
  EXPECT_NE(std::string::npos, reply.find("STAT\xA6OK\xA6")) << reply;
}

}  // namespace
}  // namespace kelvane
