#include "server/status_log.h"

#include <sys/stat.h>

#include <cstdarg>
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
  echo_ = echo;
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
  char name[40];
  std::snprintf(name, sizeof name, "STATUS-%02d-%02d-%02d-%02d.TXT", now.month, now.day, now.hour,
                now.minute);
  std::string path = ResolveName(debug_dir, name);
  // A run started within the same minute as the previous one appends to its file rather than
  // emptying it, so the lines of a run that ended in a crash are not lost.
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) return false;
  file_name_ = path;
  return true;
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

  if (echo_ || data_path_.empty()) {
    std::string line =
        FormatTimestamp(now) + " " + std::string(source) + ": " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (file_ == nullptr && !OpenLocked(now)) return;  // a line that cannot be written is lost
  std::fwrite(out.data(), 1, out.size(), file_);
  std::fflush(file_);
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
