#include "data/remote_dbf.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "data/catalogue.h"
#include "data/known_indexes.h"
#include "dbf/tabledataset.h"
#include "platform/dbfdate.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/osfile.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "server/help_texts.h"
#include "server/srvmain.h"

namespace kelvane {

namespace {

constexpr std::string_view kReadWhere = "STAT\xA6TDM.DBF_Read - ";
constexpr std::string_view kAppendWhere = "STAT\xA6TDM.DBF_Append - ";
const std::string kDataEnd =
    "\xA6"
    "DATA";

// The fields of a line at "¦"; empty fields are kept; a line of more than kMaxLineFields
// fields raises.
std::vector<std::string> SplitFields(std::string_view text) { return SplitLine(text); }

// Only the tables of the folder itself can be reached: a name that could lead elsewhere (a path
// separator, a drive, a parent folder) is treated like a table that cannot be opened.
void CheckTableName(const std::string& table) {
  if (!IsPlainName(table) || table.find("..") != std::string::npos) {
    throw ETableError("Cannot open table \"" + table + "\": not a plain table name");
  }
}

// A dataset of the request's own on `table` + ".dbf" in `folder`: shared, character translation
// on, deleted records hidden, no index (file order). Its locks are the terminals' own (ClipLock,
// as every data module's): an append waits for a terminal's header, table and index locks and
// the terminals wait for its own. Locks at other offsets would never meet theirs, and two
// appenders would write the same record number.
void PrepareDataSet(TableDataSet& ds, const std::string& folder, const std::string& table) {
  CheckTableName(table);
  ds.SetDatabaseName(folder);
  ds.SetTableName(table + ".dbf");
  ds.SetExclusive(false);
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.SetTranslateASCII(true);
  ds.SetUseDeleted(false);
}

void CloseQuietly(TableDataSet& ds) {
  try {
    ds.Close();
  } catch (const std::exception&) {
  }
}

std::string WithText(std::string_view where, std::string_view text) {
  std::string line(where);
  line += text;
  return line;
}

// What a read answers: its lines from "DBF¦READ¦<table>" to "¦DATA", or the failure's text.
struct ReadAnswer {
  std::vector<std::string> lines;
  std::string error;
  bool failed = false;
  bool in_use = false;  // another program holds the table (or its memo) exclusively
};

// One read of the table, as a request asks it (the request's own dataset, opened for this read).
ReadAnswer ReadTable(const std::string& folder, const std::string& table, const std::string& filter,
                     const std::string& wanted) {
  ReadAnswer answer;
  std::vector<std::string>& out = answer.lines;
  TableDataSet ds;
  try {
    PrepareDataSet(ds, folder, table);
    if (!IsBlank(filter)) {
      ds.SetFilter(filter);
      ds.SetFiltered(true);
    }
    // The records are read in file order, a window of them per system call (the filter's scan
    // too); each window is read from the file when the walk comes to it.
    ds.Table().SetReadAhead(true);
    ds.Open();
    out.push_back("DBF\xA6READ\xA6" + table);
    out.push_back("DATA");

    // The selection: every field in table order, or the requested names in the order given
    // (exact names; a name that matches no field is left out without notice).
    std::vector<TableField*> selected;
    if (IsBlank(wanted)) {
      for (int i = 0; i < ds.FieldCount(); ++i) selected.push_back(&ds.Fields(i));
    } else {
      for (const std::string& name : SplitFields(wanted)) {
        for (int i = 0; i < ds.FieldCount(); ++i) {
          if (ds.Fields(i).FieldName() == name) {
            selected.push_back(&ds.Fields(i));
            break;
          }
        }
      }
    }
    std::string structure;
    for (size_t i = 0; i < selected.size(); ++i) {
      const DbfField& def = selected[i]->Def();
      if (i > 0) structure += kSep;
      structure += FieldDefText(def.name, def.type, def.length, def.decimals);
    }
    out.push_back(std::move(structure));

    // One line per visible record, built in a work buffer and added at its exact size: the
    // reply holds each row once, with no spare capacity, and is sent from these lines in place.
    std::string work;
    for (ds.First(); !ds.Eof(); ds.Next()) {
      work.clear();
      for (size_t i = 0; i < selected.size(); ++i) {
        if (i > 0) work += kSep;
        work += selected[i]->AsString();
      }
      out.emplace_back(work);
    }
    out.push_back(kDataEnd);
    ds.Close();
  } catch (const std::exception& e) {
    CloseQuietly(ds);
    answer.lines.clear();
    answer.failed = true;
    answer.in_use = dynamic_cast<const ESharingViolation*>(&e) != nullptr;
    answer.error = e.what();
  }
  // The reply names the table, never the folder it lies in.
  for (size_t at; (at = answer.error.find(folder + "/")) != std::string::npos;) {
    answer.error.erase(at, folder.size() + 1);
  }
  return answer;
}

// A table held exclusively (a reindex rebuilding it) is waited for as an index file lock is:
// tried again every 50 ms for up to 5 s, then the read fails naming the table.
ReadAnswer ReadTableWhenFree(const std::string& folder, const std::string& table,
                             const std::string& filter, const std::string& wanted) {
  constexpr auto kPause = std::chrono::milliseconds(50);
  constexpr int kAttempts = 5000 / 50;
  ReadAnswer answer;
  for (int attempt = 1;; ++attempt) {
    answer = ReadTable(folder, table, filter, wanted);
    if (!answer.in_use || attempt >= kAttempts) break;
    std::this_thread::sleep_for(kPause);
  }
  return answer;
}

// Terminals ask for the same table all at once: on a PLU notice every terminal reloads its
// items. Requests for the same read (folder, table, fields and filter, as given) that come while
// such a read is being made wait for it to end; the next read, begun after all of them came in,
// then answers them all. So each request still gets records read after it arrived (a terminal
// sees what it wrote before it asked), and a burst of N requests costs two reads instead of N.
class ReadGate {
 public:
  // The gate of one read; `Leave` when done with it.
  static ReadGate& Enter(const std::string& key) {
    std::lock_guard lock(gates_mutex_);
    auto& gate = gates_[key];
    if (!gate) gate = std::make_unique<ReadGate>();
    ++gate->users_;
    return *gate;
  }
  static void Leave(const std::string& key) {
    std::lock_guard lock(gates_mutex_);
    auto it = gates_.find(key);
    if (it != gates_.end() && --it->second->users_ == 0) gates_.erase(it);
  }

  // The answer of a read begun after this call: made here, or by another request's call. A
  // read that answers this request alone hands its lines over in `own`; one that answers
  // several is shared by them all, each sending it from the same lines.
  struct Answered {
    ReadAnswer own;
    std::shared_ptr<const ReadAnswer> shared;
  };
  template <typename Read>
  Answered Answer(Read read) {
    std::unique_lock lock(mutex_);
    const uint64_t mine = ++requested_;
    while (done_ < mine) {
      if (busy_) {
        cv_.wait(lock);
        continue;
      }
      busy_ = true;
      const uint64_t first = done_ + 1;
      const uint64_t last = requested_;
      lock.unlock();
      auto answer = std::make_shared<ReadAnswer>(read());
      lock.lock();
      if (first == last) {  // nobody else to answer: the lines go to the request as they are
        done_ = last;
        busy_ = false;
        cv_.notify_all();
        return Answered{std::move(*answer), nullptr};
      }
      answers_[last] = Shared{first, last - first + 1, std::move(answer)};
      done_ = last;
      busy_ = false;
      cv_.notify_all();
    }
    auto it = answers_.lower_bound(mine);  // the read that covered this request
    std::shared_ptr<const ReadAnswer> answer = it->second.answer;
    if (--it->second.waiting == 0) answers_.erase(it);
    return Answered{ReadAnswer{}, std::move(answer)};
  }

 private:
  struct Shared {
    uint64_t first = 0;
    uint64_t waiting = 0;  // requests of its range that have not taken their copy yet
    std::shared_ptr<ReadAnswer> answer;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t requested_ = 0, done_ = 0;
  bool busy_ = false;
  std::map<uint64_t, Shared> answers_;  // by the last request each read answers
  int users_ = 0;                       // guarded by gates_mutex_

  static inline std::mutex gates_mutex_;
  static inline std::map<std::string, std::unique_ptr<ReadGate>> gates_;
};

void DbfRead(TRxTx& rx, const std::string& folder) {
  if (!rx.RequireParams(3, kReadWhere)) return;
  const std::string table = rx.GetParam(3);
  const std::string filter = rx.RequestOption("FILTER");
  const std::string wanted = rx.RequestOption("FIELDS");
  std::string key = folder;
  for (const std::string* part : {&table, &filter, &wanted}) {
    key += '\0';
    key += *part;
  }
  ReadGate& gate = ReadGate::Enter(key);
  ReadGate::Answered answered;
  try {
    answered = gate.Answer([&] { return ReadTableWhenFree(folder, table, filter, wanted); });
  } catch (...) {
    ReadGate::Leave(key);
    throw;
  }
  ReadGate::Leave(key);
  const ReadAnswer& answer = answered.shared ? *answered.shared : answered.own;
  if (answer.failed) {
    rx.AddReply(WithText(kReadWhere, answer.error));
    return;
  }
  if (answered.shared) {
    rx.AddSharedReply(
        std::shared_ptr<const std::vector<std::string>>(answered.shared, &answered.shared->lines));
  } else {
    for (std::string& line : answered.own.lines) rx.AddReply(std::move(line));
  }
  rx.ReplyOK();
}

// Sets one field of the record being appended from its request text. A date is read as "d/m/y";
// anything else is converted by the field (which refuses a number too wide for it).
void SetFromText(TableField& field, const std::string& value) {
  if (field.Kind() == FieldKind::kDate) {
    const std::optional<int64_t> day = DbfDate::ParseDisplay(value);
    if (!day) throw EConvertError("'" + value + "' is not a valid date");
    field.SetAsDate(*day);
    return;
  }
  field.SetAsString(value);
}

// The index files the server keeps for `table` that are in `folder`: an append updates them, so
// the terminals find the new records at once. A missing one is left out (the next reindex
// builds it whole).
std::vector<std::string> IndexFilesPresent(const std::string& folder, const std::string& table) {
  std::vector<std::string> present;
  for (const std::string& file : KnownIndexFiles(table + ".dbf")) {
    if (FileExistsCi(JoinPath(folder, file))) present.push_back(file);
  }
  return present;
}

void DbfAppend(TRxTx& rx, const std::string& folder) {
  if (!rx.RequireParams(3, kAppendWhere)) return;
  const std::string table = rx.GetParam(3);
  const std::string command = rx.GetParam(0);
  if (rx.NextLine() != "DATA") {
    rx.AddReply(WithText(kAppendWhere, "Syntax Error No \"DATA\"" + command));
    return;
  }
  const std::string names_line = rx.NextLine();
  if (names_line == kDataEnd) {
    rx.AddReply(WithText(kAppendWhere, "Syntax Error No DATA" + command));
    return;
  }
  const std::vector<std::string> names = SplitFields(names_line);

  TableDataSet ds;
  try {
    PrepareDataSet(ds, folder, table);
    ds.SetIndexFiles(IndexFilesPresent(ds.Folder(), table));
    ds.Open();
    std::vector<TableField*> fields;  // looked up by the first record appended
    // The data lines run to "¦DATA" or, when that line is missing, to the end of the request.
    for (;;) {
      const std::string line = rx.NextLine();  // empty only at the end of the request
      if (line.empty() || line == kDataEnd) break;
      const std::vector<std::string> values = SplitFields(line);
      if (values.size() != names.size()) {
        rx.AddReply("Error\xA6" + line);
        continue;
      }
      if (fields.empty()) {
        for (const std::string& name : names) fields.push_back(&ds.FieldByName(name));
      }
      ds.Append();
      for (size_t i = 0; i < fields.size(); ++i) SetFromText(*fields[i], values[i]);
      ds.Post();
    }
    ds.Close();
    rx.ReplyOK();
  } catch (const std::exception& e) {
    // Closing drops the record being filled; the records posted before it stay.
    CloseQuietly(ds);
    rx.AddReply(WithText(kAppendWhere, e.what()));
  }
}

}  // namespace

void NetDbf(TRxTx& rx, const std::string& folder) {
  if (!rx.RequireParams(2, "STAT\xA6")) return;
  const std::string sub = rx.GetParam(2);
  if (sub == "READ") {
    DbfRead(rx, folder);
  } else if (sub == "APPEND") {
    DbfAppend(rx, folder);
  } else if (sub == "HELP") {
    AddHelpScreen(rx, HelpDbf());
  } else {
    rx.ReplyUnknown(sub);
  }
}

}  // namespace kelvane
