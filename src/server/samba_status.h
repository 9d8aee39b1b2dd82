#pragma once
// Which files SMB clients (the Windows terminals) have open, as Samba's own state says.
//
// Samba keeps the share modes of its clients to itself: a terminal's open of a table leaves no
// flock or byte lock on this machine. Before an operation that needs a table alone (pack, zap, an
// exclusive open, an index made over an existing file) the server asks `smbstatus --json -L`,
// which lists every file an SMB client has open, and treats such a file as in use, exactly like
// one a local program has open (see platform/foreign_open.h).
//
// smbstatus runs as a child process: an argument vector (no shell), a bounded time, a bounded
// output. An answer that cannot be had or read (the program fails, runs too long, or prints
// something that is not its JSON) is unknown: the operation that asked is refused as if the file
// were in use, and the status log says why once per kind of failure.
//
// Every check that may let an operation go ahead asks Samba anew: a terminal can open the file
// at any moment, and an older answer would not show it. Only an answer that the file is open is
// kept for a while (max_age_ms): a file open a moment ago counts as still open.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foreign_open.h"

namespace kelvane {

// One file of smbstatus's "open_files".
struct SmbOpenFile {
  std::string path;  // the share's folder + "/" + the file name, as Samba names it
  bool has_id = false;
  uint64_t devid = 0, inode = 0;  // "fileid": the file's device and inode numbers
};

// The files of `smbstatus --json -L` output; nullopt when the text is not that JSON.
std::optional<std::vector<SmbOpenFile>> ParseSmbStatusOpenFiles(std::string_view json);

// A program run to its end within a time limit, its standard output kept (up to max_bytes).
struct ProgramRun {
  bool started = false;    // the program could be executed
  bool timed_out = false;  // killed at the time limit
  int exit_status = -1;    // when it exited by itself
  bool truncated = false;  // printed more than max_bytes
  std::string output;
};
ProgramRun RunProgram(const std::vector<std::string>& argv, int timeout_ms, size_t max_bytes);
// The same for an answer read from a Unix stream socket until the other side closes it
// (exit_status 0 then); started is false when no connection could be made.
ProgramRun ReadSocketAnswer(const std::string& socket_path, int timeout_ms, size_t max_bytes);

// Where a server that does not run as root gets smbstatus's answer (smbstatus works only as
// root): a socket-activated service of systemd runs it as root for every connection.
inline constexpr const char* kSmbStatusSocket = "/run/kelvane-smbstatus.sock";

// The smbstatus program of this machine, or "" when Samba is not installed.
std::string FindSmbStatus();

class SmbOpenFileCheck {
 public:
  struct Options {
    std::string smbstatus;  // the program
    std::string socket;     // when not empty: read the answer from this socket instead
    std::string smb_conf;   // passed as "-s FILE" when not empty (a Samba of its own)
    int timeout_ms = 5000;
    int max_age_ms = 2000;  // how long an answer that a file is open still says so
    size_t max_output_bytes = 64u << 20;
    std::function<void(const std::string&)> log;  // the once-per-failure lines
  };
  explicit SmbOpenFileCheck(Options options) : options_(std::move(options)) {}

  // Whether an SMB client has the file at `path` open (by device and inode, else by path). Any
  // thread; one check asks at a time. kOpen from an answer younger than max_age_ms that lists
  // the file; otherwise smbstatus is run now, and kUnknown when it gives no usable answer.
  ForeignOpen Check(const std::string& path);

 private:
  std::optional<std::vector<SmbOpenFile>> AskSamba();
  static bool Lists(const std::vector<SmbOpenFile>& files, const std::string& path);
  void LogOnce(const std::string& kind, const std::string& line);

  const Options options_;
  std::mutex answer_mu_;
  std::optional<std::vector<SmbOpenFile>> answer_;  // the last usable answer
  std::chrono::steady_clock::time_point answer_time_;
  std::mutex log_mu_;
  std::set<std::string> logged_;  // failure kinds already in the status log
};

}  // namespace kelvane
