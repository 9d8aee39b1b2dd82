/*
 * Keeps one terminal's journal lines in memory and on disk, and holds the text rules for them.
 * Constructing a TClientJournal reloads the end of an existing day file; after that Append passes
 * lines through Keep, which enforces the memory bounds, and then to the day file if saving is on.
 * The free functions split received text, search it, escape it, join entries and remove expired
 * day files. JournalDayFileName and CleanJournalFiles must agree on the name layout, because the
 * cleanup finds the date by its distance from the end of the name.
 */
#include "shell/client_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/dbfdate.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/guarded_open.h"
#include "platform/strutil.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

constexpr std::string_view kLineMark = "#13#10";  // a line break as terminals write it

std::string TwoDigits(int v) { return PadLeft(std::to_string(v % 100), 2, '0'); }

// Writes all of `text` to `fd`; false (errno set) on failure.
bool WriteAll(int fd, std::string_view text) {
  // A write may take only part of the text, so the loop continues with what is left and retries
  // after an interrupting signal.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FileText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\r\n");
  return text;
}

}  // namespace

std::string JournalDayFileName(std::string_view address, const DateTime& day) {
  return std::string(address) + " " + TwoDigits(day.year) + "-" + TwoDigits(day.month) + "-" +
         TwoDigits(day.day) + ".txt";
}

int CleanJournalFiles(const std::string& journals_dir, int period_days, const DateTime& today) {
  if (period_days <= 0) return 0;
  const int64_t today_day = DbfDate::ToJulian(today.year, today.month, today.day);
  int deleted = 0;
  for (const std::string& name : FindFiles(journals_dir, "*.txt")) {
    // "<address> yy-mm-dd.txt": the stamp is the 13 characters before the end.
    if (name.size() < 14 || name[name.size() - 13] != ' ') continue;
    std::string_view stamp = std::string_view(name).substr(name.size() - 12, 8);
    if (stamp[2] != '-' || stamp[5] != '-') continue;
    auto part = [&](size_t at) {
      return std::isdigit(static_cast<unsigned char>(stamp[at])) &&
                     std::isdigit(static_cast<unsigned char>(stamp[at + 1]))
                 ? (stamp[at] - '0') * 10 + (stamp[at + 1] - '0')
                 : -1;
    };
    const int yy = part(0), mm = part(3), dd = part(6);
    if (yy < 0 || mm < 0 || dd < 0 || !DbfDate::IsValid(2000 + yy, mm, dd)) continue;
    int64_t day = DbfDate::ToJulian(2000 + yy, mm, dd);
    // A file dated after today gives a negative difference and stays, as does one whose deletion
    // fails, which is not counted.
    if (today_day - day > period_days && DeleteFileCi(JoinPath(journals_dir, name))) ++deleted;
  }
  if (deleted > 0)
    WriteStatus("???", "Deleted " + std::to_string(deleted) + " old journal file(s).");
  return deleted;
}

std::vector<std::string> SplitJournalText(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t skip = 0;
    if (text[i] == '#' && text.compare(i, kLineMark.size(), kLineMark) == 0) {
      skip = kLineMark.size();
    } else if (text[i] == '\r') {
      skip = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (text[i] == '\n') {
      skip = 1;
    }
    if (skip == 0) {
      ++i;
      continue;
    }
    // Two breaks in a row give an empty line between them: "a#13#10#13#10b" becomes "a", "" and
    // "b".
    lines.emplace_back(text.substr(start, i - start));
    i += skip;
    start = i;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

bool ContainsKeyword(std::string_view line, const std::vector<std::string>& keywords) {
  std::string upper = UpperCase(line);
  for (const std::string& keyword : keywords) {
    // An empty keyword would be found in every line, hence the test before the search.
    if (!keyword.empty() && upper.find(UpperCase(keyword)) != std::string::npos) return true;
  }
  return false;
}

std::string JournalDisplayText(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (char c : line) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += '#';
      out += std::to_string(b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string CommaText(const std::vector<std::string>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& e = entries[i];
    bool quote = false;
    for (char c : e) {
      // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and
      // force quotes.
      if (static_cast<unsigned char>(c) <= 0x20 || c == ',' || c == '"') quote = true;
    }
    if (!quote) {
      out += e;
      continue;
    }
    out += '"';
    for (char c : e) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

TClientJournal::TClientJournal(std::string address, const std::string& journals_dir,
                               const DateTime& today)
    : address_(std::move(address)) {
  day_file_ = ResolveName(journals_dir, JournalDayFileName(address_, today));
  // A missing file is not created here; the first saved line does that.
  if (!FileExistsCi(day_file_)) return;
  resumed_ = true;
  // The file may hold far more than memory keeps: only its tail is read, from the first line
  // that begins inside the last kMaxBytes (plus the line ends) of the file.
  const size_t window = kMaxBytes + 2 * kMaxLines;
  // The extra byte shows that the file is longer than the window. It is also the byte just before
  // the window, so if it is a line feed, the cut below removes only that byte and the first line
  // in the window survives whole.
  const std::optional<std::string> tail = ReadGuardedTail(day_file_, window + 1);
  if (!tail) {
    WriteStatus("VCL", "Cannot read journal file " + day_file_ + ": " + std::strerror(errno));
    return;
  }
  std::string_view text = *tail;
  if (text.size() > window) {
    // The end of a line that began before the window.
    const size_t end = text.find('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    Keep(std::move(line));
  }
}

void TClientJournal::Keep(std::string line) {
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  // The newest line stays even if it alone exceeds kMaxBytes. bytes_ must change with every push
  // and pop, since the limit is checked against it and not recounted.
  while (lines_.size() > 1 && (lines_.size() > kMaxLines || bytes_ > kMaxBytes)) {
    bytes_ -= lines_.front().size();
    lines_.pop_front();
  }
}

void TClientJournal::Append(const std::vector<std::string>& lines, bool save) {
  for (const std::string& line : lines) Keep(line);
  if (save && !lines.empty()) AppendToDayFile(lines);
}

void TClientJournal::AppendToDayFile(const std::vector<std::string>& lines) {
  // The file is opened anew for each batch, and O_APPEND puts the text at its current end.
  int fd = OpenGuarded(day_file_, O_WRONLY | O_CREAT | O_APPEND, 0664);
  bool ok = fd >= 0 && WriteAll(fd, FileText(lines));
  // errno is saved before close, which could overwrite the reason for the failure.
  int error = errno;
  if (fd >= 0) ::close(fd);
  // One status-log line when writing starts to fail, not one per journal line.
  if (!ok && !write_failed_) {
    WriteStatus("VCL", "Cannot write journal file " + day_file_ + ": " + std::strerror(error));
  }
  // A successful write clears the flag, so a later failure is logged again.
  write_failed_ = !ok;
}

void TClientJournal::WriteTo(const std::string& file) const {
  std::string text;
  // Only lines still in memory are written, so lines that Keep has dropped are absent from this
  // file.
  for (const std::string& line : lines_) text.append(line).append("\r\n");
  if (!WriteGuardedFile(file, text)) {
    throw EKVSServer("Cannot write " + file + ": " + std::strerror(errno));
  }
}

}  // namespace kelvane
