#pragma once
// A Samba server of the test's own, serving a data folder as docs/DEPLOY.md tells installers to
// (posix locking, oplocks off), and Windows terminals on it played by an SMB2 client
// (python3-impacket, tests/server/smb_peer.py). smbd listens on 127.0.0.1 on a free port of its
// own, with its configuration, lock, state and cache folders under the test's temporary folder,
// and is stopped when the object goes. Skips the test without Samba, impacket or root (smbd
// serves a share only as root; scripts/setup-samba installs the packages).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "server/samba_status.h"
#include "support/child.h"
#include "support/terminal.h"

namespace kelvane {

inline constexpr const char* kSmbd = "/usr/sbin/smbd";
inline constexpr const char* kSystemPython = "/usr/bin/python3";

inline int FreeLoopbackPort() {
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

// Why the share tests cannot run here, or "" when they can.
inline std::string SambaMissing() {
  if (::access(kSmbd, X_OK) != 0 || FindSmbStatus().empty()) {
    return "Samba is not installed (scripts/setup-samba installs it)";
  }
  if (::geteuid() != 0) return "smbd needs root to serve a share";
  if (::system((std::string(kSystemPython) + " -c 'import impacket' 2>/dev/null").c_str()) != 0) {
    return "python3-impacket is not installed (scripts/setup-samba installs it)";
  }
  return "";
}

class SambaServer {
 public:
  // Serves `data` as the share "pos"; the private folders go under `work`.
  SambaServer(const std::string& work, const std::string& data) : work_(work) {
    for (const char* d : {"lock", "state", "cache", "private", "pid", "ncalrpc"}) {
      std::filesystem::create_directories(work + "/" + d);
    }
    port_ = FreeLoopbackPort();
    conf_ = work + "/smb.conf";
    const auto dir = [&](const char* d) { return work + "/" + d; };
    std::ofstream(conf_) << "[global]\n"
                         << "  smb ports = " << port_ << "\n"
                         << "  interfaces = lo\n  bind interfaces only = yes\n"
                         << "  lock directory = " << dir("lock") << "\n"
                         << "  state directory = " << dir("state") << "\n"
                         << "  cache directory = " << dir("cache") << "\n"
                         << "  private dir = " << dir("private") << "\n"
                         << "  pid directory = " << dir("pid") << "\n"
                         << "  ncalrpc dir = " << dir("ncalrpc") << "\n"
                         << "  log file = " << dir("smbd.log") << "\n"
                         << "  server role = standalone server\n  map to guest = Bad User\n"
                         << "  load printers = no\n  printcap name = /dev/null\n"
                         << "  disable spoolss = yes\n  server min protocol = SMB2_02\n"
                         // The settings docs/DEPLOY.md gives installers (but the users).
                         << "  dos charset = CP850\n  unix charset = UTF-8\n"
                         << "  kernel oplocks = no\n  smb2 leases = no\n"
                         << "[pos]\n"
                         << "  path = " << data << "\n"
                         << "  guest ok = yes\n  read only = no\n  force user = root\n"
                         << "  create mask = 0664\n  directory mask = 2775\n"
                         << "  posix locking = yes\n  strict locking = auto\n"
                         << "  oplocks = no\n  level2 oplocks = no\n"
                         << "  veto oplock files = /*.dbf/*.DBF/*.ntx/*.NTX/*.dbt/*.DBT/\n"
                         << "  case sensitive = no\n  preserve case = yes\n"
                         << "  short preserve case = yes\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::setpgid(0, 0);
      ::execl(kSmbd, kSmbd, "--foreground", "--no-process-group", "-s", conf_.c_str(), nullptr);
      ::_exit(127);
    }
    listening_ = WaitFor([&] { return Terminal(port_).connected(); }, 20000ms);
  }
  ~SambaServer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::kill(pid_, SIGTERM);
      Wait(pid_);
    }
  }
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  bool Listening() const { return listening_; }
  int Port() const { return port_; }
  const std::string& Conf() const { return conf_; }
  std::string Log() const { return work_ + "/smbd.log"; }

  // A check of which files its clients have open, always asking anew.
  SmbOpenFileCheck::Options CheckOptions() const {
    SmbOpenFileCheck::Options options;
    options.smbstatus = FindSmbStatus();
    options.smb_conf = conf_;
    options.max_age_ms = 0;
    return options;
  }

 private:
  std::string work_, conf_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// One terminal on the share: smb_peer.py driven line by line through its standard input and
// output.
class SmbTerminal {
 public:
  SmbTerminal(int port, const std::string& share = "pos") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string script = std::string(KELVANE_TEST_SOURCE_DIR) + "/server/smb_peer.py";
    const std::string port_text = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(kSystemPython, kSystemPython, script.c_str(), port_text.c_str(), share.c_str(),
              nullptr);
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
  SmbTerminal(const SmbTerminal&) = delete;
  SmbTerminal& operator=(const SmbTerminal&) = delete;

  // Sends one command; its answer comes with Answer.
  bool Send(const std::string& command) {
    const std::string line = command + "\n";
    return ::write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The answer line to the command sent last ("" when none came within the time limit).
  std::string Answer() {
    std::string answer = ReadLines(from_, 1, 30000);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
  std::string Ask(const std::string& command) { return Send(command) ? Answer() : ""; }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

}  // namespace kelvane
