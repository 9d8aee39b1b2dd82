// A Windows terminal on a Samba share of the data folder, played by an SMB2 client
// (python3-impacket) against a Samba server of the test's own on a loopback port: record locks
// pass both ways through the kernel, and a table the terminal has open is not packed, as
// `smbstatus --json -L` shows it open. Skipped without Samba (scripts/setup-samba installs it).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/errors.h"
#include "platform/foreign_open.h"
#include "platform/osfile.h"
#include "server/samba_status.h"
#include "support/child.h"
#include "support/tables.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace kelvane {
namespace {

constexpr const char* kSmbd = "/usr/sbin/smbd";
constexpr const char* kPython = "/usr/bin/python3";

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The SMB client, driven line by line through its standard input and output.
class SmbTerminal {
 public:
  SmbTerminal(int port, const std::string& share) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(KELVANE_TEST_SOURCE_DIR) + "/server/smb_peer.py";
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(kPython, kPython, script.c_str(), port_text.c_str(), share.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~SmbTerminal() {
    if (to_ >= 0) ::close(to_);  // the client ends at the end of its input
    if (pid_ > 0) Wait(pid_);
    if (from_ >= 0) ::close(from_);
  }
  // The answer line to one command ("" when none came within the time limit).
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string answer = ReadLines(from_, 1, 30000);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class SambaShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    smbstatus_ = FindSmbStatus();
    if (::access(kSmbd, X_OK) != 0 || smbstatus_.empty()) {
      GTEST_SKIP() << "Samba is not installed (scripts/setup-samba installs it)";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "smbd needs root to serve a share";
    if (::system((std::string(kPython) + " -c 'import impacket' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "python3-impacket is not installed (scripts/setup-samba installs it)";
    }
    for (const char* d : {"lock", "state", "cache", "private", "pid", "ncalrpc", "data"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    port_ = FreeLoopbackPort();
    conf_ = dir_ / "smb.conf";
    std::ofstream(conf_) << "[global]\n"
                         << "  smb ports = " << port_ << "\n"
                         << "  interfaces = lo\n  bind interfaces only = yes\n"
                         << "  lock directory = " << (dir_ / "lock") << "\n"
                         << "  state directory = " << (dir_ / "state") << "\n"
                         << "  cache directory = " << (dir_ / "cache") << "\n"
                         << "  private dir = " << (dir_ / "private") << "\n"
                         << "  pid directory = " << (dir_ / "pid") << "\n"
                         << "  ncalrpc dir = " << (dir_ / "ncalrpc") << "\n"
                         << "  log file = " << (dir_ / "smbd.log") << "\n"
                         << "  server role = standalone server\n  map to guest = Bad User\n"
                         << "  load printers = no\n  printcap name = /dev/null\n"
                         << "  disable spoolss = yes\n  server min protocol = SMB2_02\n"
                         << "  kernel oplocks = no\n  dos charset = CP850\n"
                         << "[pos]\n"
                         << "  path = " << (dir_ / "data") << "\n"
                         << "  guest ok = yes\n  read only = no\n  force user = root\n"
                         << "  posix locking = yes\n  oplocks = no\n  level2 oplocks = no\n";
    MakeTable(dir_ / "data/ITEMS.DBF", {"NAME;C;10;0", "QTY;N;5;0"},
              {{{"NAME", "tea"}, {"QTY", "1"}},
               {{"NAME", "coffee"}, {"QTY", "2"}},
               {{"NAME", "cake"}, {"QTY", "3"}}});

    smbd_ = ::fork();
    if (smbd_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setpgid(0, 0);
      ::execl(kSmbd, kSmbd, "--foreground", "--no-process-group", "-s", conf_.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return Terminal(port_).connected(); }, 20000ms))
        << "smbd did not listen on port " << port_;
  }
  void TearDown() override {
    SetForeignOpenCheck(nullptr);
    if (smbd_ > 0) {
      ::kill(-smbd_, SIGTERM);
      ::kill(smbd_, SIGTERM);
      Wait(smbd_);
    }
  }

  void PointAtItems(TableDataSet& ds) {
    ds.SetDatabaseName(dir_ / "data");
    ds.SetTableName("ITEMS.DBF");
    ds.SetLockProtocol(LockProtocol::ClipLock);
  }

  TempDir dir_;
  std::string smbstatus_, conf_;
  int port_ = 0;
  pid_t smbd_ = -1;
};

struct CollectingReporter : SafePackReporter {
  void SafePackFailed(const std::string& title, const std::string& text) override {
    texts.push_back(title + ": " + text);
  }
  std::vector<std::string> texts;
};

TEST_F(SambaShareTest, RecordLocksPassBothWaysAndAnOpenTableIsNotPacked) {
  SmbTerminal terminal(port_, "pos");
  ASSERT_EQ(terminal.Ask("open ITEMS.DBF"), "OK");
  // The terminal holds the ClipLock record lock of record 2.
  ASSERT_EQ(terminal.Ask("lock 1000000002 1"), "OK");

  {
    TableDataSet ds;
    PointAtItems(ds);
    ds.Open();
    // The server's write of record 2 waits for the lock and gives up.
    ds.GoTo(2);
    try {
      ServerLock(ds);
      ADD_FAILURE() << "the server locked a record an SMB client holds";
    } catch (const EKVSServer& e) {
      EXPECT_STREQ(e.what(), "Server Lock Failed in ITEMS.DBF");
    }
    // Record 3 is free: the server takes it, and the terminal now finds it locked.
    ds.GoTo(3);
    ServerLock(ds);
    EXPECT_EQ(terminal.Ask("lock 1000000003 1").rfind("REFUSED ", 0), 0u);
    ds.UnlockTable();
    EXPECT_EQ(terminal.Ask("lock 1000000003 1"), "OK");
    EXPECT_EQ(terminal.Ask("unlock 1000000003 1"), "OK");
    ds.Close();
  }

  // The terminal's open leaves nothing the local share-mode locks show: without asking Samba an
  // exclusive open would go through.
  EXPECT_NO_THROW(OsFile::Open(dir_ / "data/ITEMS.DBF", true, false));

  SmbOpenFileCheck::Options options;
  options.smbstatus = smbstatus_;
  options.smb_conf = conf_;
  options.max_age_ms = 0;
  std::vector<std::string> log;
  options.log = [&log](const std::string& line) { log.push_back(line); };
  SmbOpenFileCheck check(options);
  EXPECT_TRUE(check.IsOpen(dir_ / "data/ITEMS.DBF"));
  SetForeignOpenCheck([&check](const std::string& path) { return check.IsOpen(path); });

  TableDataSet ds;
  PointAtItems(ds);
  CollectingReporter reporter;
  EXPECT_FALSE(SafePack(ds, &reporter));
  EXPECT_EQ(reporter.texts, std::vector<std::string>{
                                "Safe Pack Failed: Could not get exclusive access to ITEMS.DBF"});
  EXPECT_THROW(OsFile::Open(dir_ / "data/ITEMS.DBF", true, false), ESharingViolation);

  // Once the terminal has closed the table, the pack goes through.
  EXPECT_EQ(terminal.Ask("unlock 1000000002 1"), "OK");
  ASSERT_EQ(terminal.Ask("close"), "OK");
  EXPECT_TRUE(WaitFor([&] { return !check.IsOpen(dir_ / "data/ITEMS.DBF"); }, 10000ms));
  EXPECT_TRUE(SafePack(ds, &reporter));
  EXPECT_EQ(Rows(dir_ / "data/ITEMS.DBF").size(), 3u);
  EXPECT_EQ(log, std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvane
