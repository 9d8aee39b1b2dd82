#include "server/status_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/filenames.h"

namespace kelvane {

StatusLog& StatusLog::Instance() {
  // Never destroyed, so that threads still running at exit may write safely.
  static StatusLog* log = new StatusLog();
  return *log;
}

StatusLog::StatusLog() : clock_([] { return Now(); }) {}

StatusLog::~StatusLog() { Close(); }

void StatusLog::SetDataPath(const std::string& data_path) {
  std::lock_guard lock(mu_);
  if (data_path == data_path_) return;
  data_path_ = data_path;
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  last_date_.clear();
  last_time_.clear();
  last_source_.clear();
}

void StatusLog::SetEcho(bool echo) {
  std::lock_guard lock(mu_);
  // Off a terminal (a service manager's journal, a pipe) every line goes to standard error too.
  echo_ = echo || ::isatty(2) == 0;
}

void StatusLog::SetKeepDays(int days) {
  std::lock_guard lock(mu_);
  keep_days_ = days;
}

void StatusLog::SetVerboseQuery(std::function<bool()> query) {
  std::lock_guard lock(mu_);
  if (!query) {
    verbose_query_.store(nullptr, std::memory_order_release);
    return;
  }
  verbose_queries_.push_back(std::make_unique<const std::function<bool()>>(std::move(query)));
  verbose_query_.store(verbose_queries_.back().get(), std::memory_order_release);
}

void StatusLog::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

bool StatusLog::Writable() const {
  std::lock_guard lock(mu_);
  return writable_;
}

std::string StatusLog::FileName() const {
  std::lock_guard lock(mu_);
  return file_name_;
}

void StatusLog::Close() {
  std::lock_guard lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  file_name_.clear();
  last_date_.clear();
  last_time_.clear();
  last_source_.clear();
}

bool StatusLog::OpenLocked(const DateTime& now) {
  if (data_path_.empty()) return false;
  std::string debug_dir = ResolveName(data_path_, "Debug");
  if (!DirExists(debug_dir)) ::mkdir(debug_dir.c_str(), 0775);
  char name[48];
  std::snprintf(name, sizeof name, "STATUS-%04d-%02d-%02d-%02d-%02d.TXT", now.year, now.month,
                now.day, now.hour, now.minute);
  std::string path = ResolveName(debug_dir, name);
  // A run started within the same minute as the previous one appends to its file rather than
  // emptying it, so the lines of a run that ended in a crash are not lost.
  // The folder is shared: a name planted there as a link is not followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0664);
  if (fd < 0) return false;
  file_ = ::fdopen(fd, "ab");
  if (file_ == nullptr) {
    ::close(fd);
    return false;
  }
  file_name_ = path;
  RemoveOldFilesLocked(debug_dir, now);
  return true;
}

// Status logs of earlier runs (any "STATUS-*.TXT", of this naming or the older one without the
// year) last modified more than `keep_days_` days before `now` are removed. Only plain files
// are removed; the file of this run never is.
void StatusLog::RemoveOldFilesLocked(const std::string& debug_dir, const DateTime& now) {
  if (keep_days_ <= 0) return;
  std::tm tm{};
  tm.tm_year = now.year - 1900;
  tm.tm_mon = now.month - 1;
  tm.tm_mday = now.day;
  tm.tm_hour = now.hour;
  tm.tm_min = now.minute;
  tm.tm_isdst = -1;
  const std::time_t limit = std::mktime(&tm) - static_cast<std::time_t>(keep_days_) * 86400;
  for (const std::string& name : FindFiles(debug_dir, "STATUS-*.TXT")) {
    const std::string path = JoinPath(debug_dir, name);
    if (path == file_name_) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < limit) ::unlink(path.c_str());
  }
}

void StatusLog::Write(std::string_view source, std::string_view message) {
  // A line quotes what terminals sent (names, request lines, errors that carry them): a long
  // field is cut, so a request of megabytes is not written out again.
  std::string cut;
  if (message.size() > kMaxMessageBytes) {
    cut = std::string(message.substr(0, kMaxMessageBytes)) + "... (" +
          std::to_string(message.size()) + " bytes)";
    message = cut;
  }
  std::lock_guard lock(mu_);
  DateTime now = clock_();
  std::string out;
  std::string date = FormatDate(now);
  if (date != last_date_) {
    // A server that runs for months keeps no more days of logs than a restarted one.
    if (!last_date_.empty() && file_ != nullptr) {
      RemoveOldFilesLocked(ResolveName(data_path_, "Debug"), now);
    }
    out += date + "\r\n";
    last_date_ = date;
  }
  std::string time = FormatTime(now);
  if (time != last_time_) {
    out += time + "\r\n";
    last_time_ = time;
  }
  if (source != last_source_) {
    out.append(source).append("\r\n");
    last_source_ = std::string(source);
  }
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03d", now.millisecond % 1000);
  out.append("  ").append(ms).append(" ").append(message).append("\r\n");

  const bool echoed = echo_ || data_path_.empty();
  const std::string line =
      FormatTimestamp(now) + " " + std::string(source) + ": " + std::string(message) + "\n";
  if (echoed) std::fwrite(line.data(), 1, line.size(), stderr);
  if (data_path_.empty()) return;
  bool written = file_ != nullptr || OpenLocked(now);
  if (written) {
    written =
        std::fwrite(out.data(), 1, out.size(), file_) == out.size() && std::fflush(file_) == 0;
  }
  if (written) {
    writable_ = true;
    return;
  }
  // A line the file refuses still reaches standard error (the service's journal), and the
  // health probe tells.
  if (writable_) {
    const std::string note = FormatTimestamp(now) + " VCL: the status log cannot be written in " +
                             ResolveName(data_path_, "Debug") + ": " + std::strerror(errno) + "\n";
    std::fwrite(note.data(), 1, note.size(), stderr);
  }
  writable_ = false;
  if (!echoed) std::fwrite(line.data(), 1, line.size(), stderr);
  if (file_ != nullptr) {
    std::fclose(file_);  // opened again at the next line
    file_ = nullptr;
  }
  last_date_.clear();  // the next file, or the next part of this one, starts whole
  last_time_.clear();
  last_source_.clear();
}

bool StatusLog::VerboseOn() const {
  const std::function<bool()>* query = verbose_query_.load(std::memory_order_acquire);
  return query != nullptr && (*query)();
}

void StatusLog::Verbose(std::string_view source, std::string_view message) {
  if (VerboseOn()) Write(source, message);
}

void WriteStatus(std::string_view source, std::string_view message) {
  StatusLog::Instance().Write(source, message);
}

void LogVerbose(std::string_view source, std::string_view message) {
  StatusLog::Instance().Verbose(source, message);
}

void LogVerboseFmt(std::string_view source, const char* format, ...) {
  if (!StatusLog::Instance().VerboseOn()) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::vector<char> buf(n > 0 ? static_cast<size_t>(n) + 1 : 1);
  std::vsnprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  StatusLog::Instance().Write(source, std::string_view(buf.data(), n > 0 ? n : 0));
}

}  // namespace kelvane
