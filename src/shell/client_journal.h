#pragma once
// TClientJournal: the running journal of one terminal with a broadcast connection, and the text
// rules of journal lines.
//
// Day file: journals folder + "<address> yy-mm-dd.txt" (for example "Journals/192.168.0.21
// 16-06-21.txt"), fixed when the journal is made; one journal line per text line, each ending
// with CR LF. When a terminal comes back on the same day its journal starts from that file.
//
// A terminal writes whatever it likes into its journal, so memory is bounded: the journal holds
// at most kMaxLines lines and kMaxBytes bytes of text (always at least the newest line); older
// lines leave memory. With SaveJournals on, every line is appended to the day file as it
// arrives, so the file keeps the whole day, also the lines memory no longer holds, and a journal
// that ends has nothing left to save. (With SaveJournals off nothing is written.)
//
// Lines are stored as received, never interpreted; JournalDisplayText shows control bytes
// escaped.
//
// Threads: the main thread only.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/textfmt.h"

namespace kelvane {

// "<address> yy-mm-dd.txt"
std::string JournalDayFileName(std::string_view address, const DateTime& day);

// Deletes the day files of the journals folder that are older than `period_days` (the setting
// JournalSavePeriod): a file "<address> yy-mm-dd.txt" goes when its date lies more than
// period_days days before `today`, so period 1 keeps today's and yesterday's files. Period 0
// (or less) deletes nothing. Other files of the folder are left alone. Returns the number
// deleted.
int CleanJournalFiles(const std::string& journals_dir, int period_days, const DateTime& today);

// The lines of one journal-line message: every "#13#10" (six characters) and every line break
// (CR LF, CR or LF) ends a line; a final break adds no empty line, and an empty text has none.
std::vector<std::string> SplitJournalText(std::string_view text);

// Whether any non-empty keyword occurs in the line, both compared in capitals.
bool ContainsKeyword(std::string_view line, const std::vector<std::string>& keywords);

// The line as the console shows it: each control byte (below 0x20, and 0x7F) as "#<code>",
// for example ESC as "#27"; every other byte as it is.
std::string JournalDisplayText(std::string_view line);

// The entries joined with commas; an entry holding a byte at or below 0x20, a comma or a double
// quote is put in double quotes with its inner double quotes doubled.
std::string CommaText(const std::vector<std::string>& entries);

class TClientJournal {
 public:
  static constexpr size_t kMaxLines = 10000;
  static constexpr size_t kMaxBytes = 4u << 20;

  // Fixes the day file in `journals_dir` for `today` and, when it exists, loads its last lines
  // (those that begin within its last kMaxBytes).
  TClientJournal(std::string address, const std::string& journals_dir, const DateTime& today);
  TClientJournal(const TClientJournal&) = delete;
  TClientJournal& operator=(const TClientJournal&) = delete;

  const std::string& Address() const { return address_; }
  const std::string& DayFile() const { return day_file_; }
  // True when the day file existed: the terminal was here earlier today.
  bool Resumed() const { return resumed_; }

  // Appends lines to the journal and, when `save`, to the day file.
  void Append(const std::vector<std::string>& lines, bool save);
  const std::deque<std::string>& Lines() const { return lines_; }
  // Writes the lines held, each with CR LF, to `file` (replacing it). Raises on failure.
  void WriteTo(const std::string& file) const;

 private:
  void Keep(std::string line);  // appends in memory, dropping the oldest past the bounds
  void AppendToDayFile(const std::vector<std::string>& lines);

  const std::string address_;
  std::string day_file_;
  bool resumed_ = false;
  bool write_failed_ = false;  // the last write to the day file failed (logged once)
  std::deque<std::string> lines_;
  size_t bytes_ = 0;  // text bytes of lines_
};

}  // namespace kelvane
