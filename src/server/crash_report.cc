/*
 * Writes crash reports, both for calls of Report and for fatal signals. The two paths meet in
 * WriteReport, which opens the file and writes message, thread name and stack through a bare
 * descriptor. Report adds what the signal path leaves out: the length limit, the bound per minute,
 * the status-log line and the removal of old files. The folder and the sequence number are globals
 * that the handler reads without a lock; g_rate_mu guards only the minute's start and count.
 * SetFolder belongs before the start of threads that may report, since nothing keeps a reader out
 * while the buffer is rewritten.
 */
#include "server/crash_report.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/filenames.h"
#include "platform/textfmt.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

// The folder is read inside a signal handler, so it lives in a fixed buffer.
char g_folder[4096];
// Set after g_folder is filled, so a reader that sees true also sees the text.
std::atomic<bool> g_folder_set{false};
// Keeps apart the names of reports made within the same second.
std::atomic<int> g_sequence{0};

void WriteStr(int fd, const char* s) {
  size_t len = std::strlen(s);
  while (len > 0) {
    ssize_t n = ::write(fd, s, len);
    if (n <= 0) return;
    s += n;
    len -= static_cast<size_t>(n);
  }
}

// Builds the report name without allocating (used from signal handlers too).
void ReportName(char* out, size_t size) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  int seq = g_sequence.fetch_add(1);
  // Until SetFolder has run, the name lies in /tmp. tm_year counts from 1900 and tm_mon from 0, so
  // a tm_mon of 2 is printed as 03.
  std::snprintf(out, size, "%s/CRASH-%04d%02d%02d-%02d%02d%02d-%d.TXT",
                g_folder_set ? g_folder : "/tmp", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, seq);
}

// The returned number only tells where the report went: 2 is standard error, any other value a
// file that is closed already and must not be written to.
int WriteReport(const char* message, char* path, size_t path_size) {
  ReportName(path, path_size);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fd = 2;  // stderr
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  WriteStr(fd, "Message: ");
  WriteStr(fd, message);
  WriteStr(fd, "\r\nThread: ");
  WriteStr(fd, name);
  WriteStr(fd, "\r\nStack:\r\n");
  void* frames[64];
  int n = backtrace(frames, 64);
  // This variant writes straight to the descriptor. backtrace_symbols would allocate its result,
  // which a handler must not rely on after heap damage.
  backtrace_symbols_fd(frames, n, fd);
  if (fd != 2) ::close(fd);
  return fd;
}

// The reports written by Report in this minute (a fatal signal's is never held back).
std::mutex g_rate_mu;
std::chrono::steady_clock::time_point g_minute_start;
int g_in_minute = 0;

// Deletes the oldest reports (by modification time, then name) beyond the kKeep newest.
void RemoveOldReports(const std::string& folder) {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> reports;
  for (const std::string& name : FindFiles(folder, "CRASH-*.TXT")) {
    std::error_code ec;
    auto time = std::filesystem::last_write_time(JoinPath(folder, name), ec);
    // A file whose time cannot be read, perhaps because it has just vanished, is neither counted
    // nor deleted.
    if (!ec) reports.emplace_back(time, name);
  }
  if (reports.size() <= CrashReport::kKeep) return;
  std::sort(reports.begin(), reports.end());
  // The oldest come first: with 53 reports and a kKeep of 50, i takes the values 0, 1 and 2.
  for (size_t i = 0; i + CrashReport::kKeep < reports.size(); ++i) {
    ::unlink(JoinPath(folder, reports[i].second).c_str());
  }
}

// The signal is blocked while its handler runs, so the one raised at the end stays pending until
// the return and then meets the default action, which ends the process.
void OnFatalSignal(int sig, siginfo_t*, void*) {
  char message[64];
  std::snprintf(message, sizeof message, "Fatal signal %d (%s)", sig, strsignal(sig));
  char path[4200];
  WriteReport(message, path, sizeof path);
  WriteStr(2, message);
  WriteStr(2, " - crash report ");
  WriteStr(2, path);
  WriteStr(2, "\n");
  // Let the signal do what it would have done.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void CrashReport::SetFolder(const std::string& debug_folder) {
  std::snprintf(g_folder, sizeof g_folder, "%s", debug_folder.c_str());
  g_folder_set = true;
}

void CrashReport::InstallSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A handler needs a stack of its own when the fault is a stack overflow. The buffer is static
    // because it stays in use after this call; sigaltstack registers it for the calling thread.
    static char alt_stack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    // SA_ONSTACK selects the alternate stack; SA_RESETHAND restores the default action on entry,
    // so a repeated fault does not enter the handler again.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
  });
}

void CrashReport::ResetRate() {
  std::lock_guard lock(g_rate_mu);
  g_minute_start = std::chrono::steady_clock::now();
  g_in_minute = 0;
}

std::string CrashReport::Report(std::string_view source, std::string_view message) {
  // A message of 5000 bytes becomes its first 2048 bytes followed by "... (5000 bytes)".
  std::string text = message.size() > kMaxMessageBytes
                         ? std::string(message.substr(0, kMaxMessageBytes)) + "... (" +
                               std::to_string(message.size()) + " bytes)"
                         : std::string(message);
  // NUL would end the text early in the report.
  for (char& c : text) {
    if (c == '\0') c = '?';
  }
  {
    std::lock_guard lock(g_rate_mu);
    const auto now = std::chrono::steady_clock::now();
    // The minute is a fixed window that opens with the first report after the last one ran out.
    // With a bound of 10, the 11th call in it writes no file and returns an empty path.
    if (now - g_minute_start >= std::chrono::minutes(1)) {
      g_minute_start = now;
      g_in_minute = 0;
    }
    if (++g_in_minute > kMaxPerMinute) {
      WriteStatus(source,
                  text + " - no crash report, " + std::to_string(g_in_minute) + " this minute");
      return std::string();
    }
  }
  char path[4200];
  int fd = WriteReport(text.c_str(), path, sizeof path);
  std::string where = fd == 2 ? std::string("standard error") : std::string(path);
  WriteStatus(source, text + " - crash report " + where);
  if (fd == 2) return std::string();
  // Only the folder given to SetFolder is thinned out, not /tmp.
  if (g_folder_set) RemoveOldReports(g_folder);
  return where;
}

std::string CurrentThreadName() {
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

void SetCurrentThreadName(const std::string& name) {
  // Linux allows 15 characters and the closing NUL; a longer name would be refused and the old one
  // kept.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace kelvane
