/*
 * Decides whether an SMB client has a file open by fetching smbstatus's JSON, parsing it and
 * looking the file up by device and inode, else by path. Check drives this: it tries the kept
 * answer first, then AskSamba calls RunProgram or ReadSocketAnswer, which both fill a ProgramRun,
 * and passes the output to ParseSmbStatusOpenFiles. A failure on the way becomes nullopt and then
 * kUnknown, so it is not mistaken for a file nobody has open. answer_mu_ is held for the whole
 * check, including the wait for the answer; log_mu_ guards only the set of failure kinds already
 * logged.
 */
#include "server/samba_status.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

namespace kelvane {

std::optional<std::vector<SmbOpenFile>> ParseSmbStatusOpenFiles(std::string_view json) {
  // The last argument turns exceptions off: malformed text gives a discarded value, tested next.
  nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  std::vector<SmbOpenFile> result;
  auto files = doc.find("open_files");
  if (files == doc.end()) {
    // Before any SMB client has connected Samba has no locking database, and smbstatus leaves
    // the list out; anything else without it is not smbstatus's answer.
    if (doc.contains("smb_conf") && doc.contains("version")) return result;
    return std::nullopt;
  }
  if (!files->is_object()) return std::nullopt;
  for (const auto& [key, entry] : files->items()) {
    // One malformed entry rejects the whole answer, since a list with a gap would make an open
    // file look free.
    if (!entry.is_object()) return std::nullopt;
    SmbOpenFile f;
    auto service = entry.find("service_path");
    auto name = entry.find("filename");
    if (service != entry.end() && service->is_string() && name != entry.end() &&
        name->is_string()) {
      // Folder "/srv/data" and name "a.dbf" give "/srv/data/a.dbf"; without both strings the
      // entry's key serves as the path.
      f.path = service->get<std::string>() + "/" + name->get<std::string>();
    } else {
      f.path = key;
    }
    auto id = entry.find("fileid");
    if (id != entry.end() && id->is_object()) {
      auto dev = id->find("devid");
      auto ino = id->find("inode");
      // Both numbers are needed; with only one, has_id stays false and Lists falls back to the
      // path.
      if (dev != id->end() && dev->is_number_unsigned() && ino != id->end() &&
          ino->is_number_unsigned()) {
        f.has_id = true;
        f.devid = dev->get<uint64_t>();
        f.inode = ino->get<uint64_t>();
      }
    }
    result.push_back(std::move(f));
  }
  return result;
}

ProgramRun RunProgram(const std::vector<std::string>& argv, int timeout_ms, size_t max_bytes) {
  ProgramRun run;
  if (argv.empty()) return run;
  // Everything the child needs is made before the fork: between fork and exec only
  // async-signal-safe calls run.
  std::vector<char*> args;
  // The pointers refer to argv's own strings, so argv must stay unchanged until the fork has
  // copied them.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return run;
  int err[2];  // closed on a successful exec: a byte here means exec failed
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return run;
  }
  sigset_t all;
  sigemptyset(&all);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so a timeout ends whatever it started too
    ::sigprocmask(SIG_SETMASK, &all, nullptr);  // the server's blocked signals are not its own
    ::dup2(out[1], 1);
    // dup2 clears close-on-exec on the copies, so descriptors 0 and 2 survive the exec while this
    // one closes.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 2);
    }
    ::execv(args[0], args.data());
    char failed = 1;
    [[maybe_unused]] ssize_t n = ::write(err[1], &failed, 1);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  char failed = 0;
  // Blocks until the exec closes the child's end or the child writes its byte. The parent's copy
  // of err[1] has to be closed by now, or the end of file would not come. After a failed exec the
  // code below still runs, to reap the child.
  run.started = ::read(err[0], &failed, 1) != 1;  // EOF: the exec went through
  ::close(err[0]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    // Worked out anew in each round, so a program that keeps printing in small pieces cannot
    // stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      run.timed_out = r == 0;
      break;
    }
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program closed its output
    // Output of exactly max_bytes is accepted. A piece that would pass it is dropped whole: with a
    // limit of 100000, 65536 bytes held and 40000 read, output stays at 65536.
    if (run.output.size() + static_cast<size_t>(n) > max_bytes) {
      run.truncated = true;
      break;
    }
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The negative pid addresses the child's process group. That group exists by now, because
  // setpgid ran before the exec result was read above.
  if (run.timed_out || run.truncated) ::kill(-pid, SIGKILL);
  // After its output closed the program ends at once; it gets the rest of the time limit, waited
  // for on a process descriptor.
  if (!run.timed_out && !run.truncated) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{pidfd, POLLIN, 0};
      int r;
      do {
        r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
      } while (r < 0 && errno == EINTR);
      ::close(pidfd);
      if (r == 0) {
        run.timed_out = true;
        ::kill(-pid, SIGKILL);
      }
    }
  }
  int status = 0;
  // Also needed after a kill: without it the ended child would remain as a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return run;
  }
  // Death by a signal, a timeout or too much output leaves -1, which AskSamba does not accept as
  // success.
  if (WIFEXITED(status) && !run.timed_out && !run.truncated) run.exit_status = WEXITSTATUS(status);
  return run;
}

ProgramRun ReadSocketAnswer(const std::string& socket_path, int timeout_ms, size_t max_bytes) {
  ProgramRun run;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed addr supplies: sun_path has 108 bytes
  // on Linux, so 107 characters fit and 108 are refused.
  if (socket_path.size() >= sizeof addr.sun_path) return run;
  socket_path.copy(addr.sun_path, socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return run;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return run;
  }
  run.started = true;
  ::shutdown(fd, SHUT_WR);  // nothing is asked: the connection is the question
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    // With no time left the poll is skipped and 0 stands for a timeout; a poll error other than
    // EINTR is reported the same way.
    int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      run.timed_out = true;
      break;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // exit_status stays -1, so an answer cut off by a read error is not taken for a whole one.
    if (n < 0) break;
    if (n == 0) {
      run.exit_status = 0;  // the whole answer
      break;
    }
    if (run.output.size() + static_cast<size_t>(n) > max_bytes) {
      run.truncated = true;
      break;
    }
    run.output.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return run;
}

std::string FindSmbStatus() {
  // The first executable in this order wins.
  for (const char* p : {"/usr/bin/smbstatus", "/usr/sbin/smbstatus", "/usr/local/bin/smbstatus"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

void SmbOpenFileCheck::LogOnce(const std::string& kind, const std::string& line) {
  {
    std::lock_guard lock(log_mu_);
    // insert reports false for a kind already present. The lock ends before the log callback runs,
    // so a slow callback does not hold up other callers here.
    if (!logged_.insert(kind).second) return;
  }
  if (options_.log) options_.log(line);
}

std::optional<std::vector<SmbOpenFile>> SmbOpenFileCheck::AskSamba() {
  std::vector<std::string> argv = {options_.smbstatus};
  if (!options_.smb_conf.empty()) {
    argv.push_back("-s");
    argv.push_back(options_.smb_conf);
  }
  argv.push_back("--json");
  argv.push_back("-L");
  const std::string& source = options_.socket.empty() ? options_.smbstatus : options_.socket;
  const ProgramRun run =
      options_.socket.empty()
          ? RunProgram(argv, options_.timeout_ms, options_.max_output_bytes)
          : ReadSocketAnswer(options_.socket, options_.timeout_ms, options_.max_output_bytes);
  const std::string unknown =
      "; SMB clients' opens are not known: tables are not used alone (pack, zap, index "
      "builds, replacements) until it answers";
  // The order of these tests matters: a run that timed out or was cut off also has exit_status -1,
  // and would be logged as a bad exit status if that were tested first.
  if (!run.started) {
    LogOnce("start",
            (options_.socket.empty() ? "Cannot run " : "Cannot connect to ") + source + unknown);
    return std::nullopt;
  }
  if (run.timed_out) {
    LogOnce("time", source + " gave no answer within " + std::to_string(options_.timeout_ms) +
                        " ms" + unknown);
    return std::nullopt;
  }
  if (run.truncated) {
    LogOnce("size", source + " printed too much" + unknown);
    return std::nullopt;
  }
  if (run.exit_status != 0) {
    // Run as another user than root it says "smbstatus only works as root!", exits with 1 and
    // may still print a JSON head without the open files.
    LogOnce("status", source + " --json -L ended with exit status " +
                          std::to_string(run.exit_status) + " (it works only as root)" + unknown);
    return std::nullopt;
  }
  auto files = ParseSmbStatusOpenFiles(run.output);
  if (!files) {
    LogOnce("json", source + " --json -L gave no readable answer" + unknown);
  }
  return files;
}

bool SmbOpenFileCheck::Lists(const std::vector<SmbOpenFile>& files, const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link is matched by its target's numbers. If stat fails,
  // paths are compared; if realpath fails too, path is used as given.
  const bool have_id = ::stat(path.c_str(), &st) == 0;
  char* real = ::realpath(path.c_str(), nullptr);
  const std::string real_path = real != nullptr ? real : path;
  ::free(real);
  for (const SmbOpenFile& f : files) {
    // When both sides have numbers they alone decide: another hard link to the file matches, while
    // the same path with a different inode does not.
    if (f.has_id && have_id) {
      if (f.devid == static_cast<uint64_t>(st.st_dev) &&
          f.inode == static_cast<uint64_t>(st.st_ino)) {
        return true;
      }
    } else if (f.path == real_path) {
      return true;
    }
  }
  return false;
}

ForeignOpen SmbOpenFileCheck::Check(const std::string& path) {
  // The lock also keeps two threads from running smbstatus at the same time.
  std::lock_guard lock(answer_mu_);
  // Only a hit is taken from the kept answer. With max_age_ms 2000, a file listed 1.5 seconds ago
  // is reported open without asking; one not listed there leads to a new question.
  if (answer_ && std::chrono::steady_clock::now() - answer_time_ <=
                     std::chrono::milliseconds(options_.max_age_ms) &&
      Lists(*answer_, path)) {
    return ForeignOpen::kOpen;
  }
  auto answer = AskSamba();
  // The earlier answer and its time stay in place, so they can still report open files until they
  // are too old.
  if (!answer) return ForeignOpen::kUnknown;
  answer_ = std::move(answer);
  answer_time_ = std::chrono::steady_clock::now();
  return Lists(*answer_, path) ? ForeignOpen::kOpen : ForeignOpen::kNotOpen;
}

}  // namespace kelvane
