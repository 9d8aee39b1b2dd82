#include "dbf/dbftable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "dbf/dbfbuilder.h"
#include "dbf/tableerror.h"
#include "dbf/write_observer.h"
#include "platform/byteorder.h"
#include "platform/dbfdate.h"
#include "platform/filenames.h"
#include "platform/io_batch.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {

namespace {

bool AcceptedVersion(uint8_t v) {
  return v == 0x03 || v == 0x04 || v == 0x30 || v == 0x83 || v == 0x8B || v == 0xF5;
}

std::optional<double> ParseNumber(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

DbfTable::~DbfTable() {
  try {
    Close();
  } catch (...) {
    // A destructor cannot report; callers that care call Close themselves.
  }
}

// --- Opening and closing ------------------------------------------------------------------------

void DbfTable::Open(std::string_view path, bool shared, bool writable) {
  if (IsOpen()) Close();
  std::string full = TablePathFor(path);
  std::string real = ExistingFileCi(full);
  if (real.empty()) throw ETableError(TableMessage("File %s could not be found", {full}));
  OpenFile(real, shared, writable);
}

void DbfTable::OpenFound(const std::string& real_path, bool shared, bool writable) {
  if (IsOpen()) Close();
  OpenFile(real_path, shared, writable);
}

void DbfTable::OpenFile(const std::string& path, bool shared, bool writable) {
  dbf_.Open(path, shared, writable);
  ReadOpenedFile();
}

void DbfTable::AdoptFile(OsFile file, bool shared) {
  dbf_.Adopt(std::move(file), shared);
  ReadOpenedFile();
}

void DbfTable::ReadOpenedFile() {
  try {
    ReadStructure();
  } catch (...) {
    dbf_.Close();
    throw;
  }
  current_ = 0;
  bof_ = eof_ = true;
  header_dirty_ = false;
  table_locked_ = false;
  stamp_postponed_ = false;
  run_first_ = run_last_ = 0;
  ra_count_ = 0;
  if (read_ahead_on_) SetReadAhead(true);
}

void DbfTable::ReadError() const {
  throw ETableError(TableMessage("Error on Read of file %s", {dbf_.Path()}));
}

void DbfTable::ReadStructure() {
  const std::string& name = dbf_.Path();
  auto invalid = [&] {
    return ETableError(TableMessage("Table Header for %s is invalid", {name}));
  };
  int64_t size = dbf_.File().Size();
  if (size < 0) throw ETableError(TableMessage("Error getting FileSize for file %s", {name}));
  // The header and the field descriptors in one read when they fit in the first 4 KB (a table
  // of up to some 120 fields); a longer header is read on from there.
  constexpr int64_t kFirstRead = 4096;
  std::vector<uint8_t> head(static_cast<size_t>(std::clamp<int64_t>(size, 0, kFirstRead)));
  const int64_t got = dbf_.File().ReadAt(0, head.data(), head.size());
  if (got < static_cast<int64_t>(kDbfHeaderSize)) ReadError();
  std::array<uint8_t, kDbfHeaderSize> header;
  std::copy(head.begin(), head.begin() + kDbfHeaderSize, header.begin());
  if (!AcceptedVersion(header[0])) throw invalid();
  uint32_t header_length = Get16(&header[8]);
  uint32_t record_length = Get16(&header[10]);
  if (header_length < 33 || header_length > size || record_length == 0) throw invalid();
  if (header_length > got) {
    head.resize(header_length);
    const size_t rest = header_length - static_cast<size_t>(got);
    if (dbf_.File().ReadAt(static_cast<uint64_t>(got), head.data() + got, rest) !=
        static_cast<int64_t>(rest)) {
      ReadError();
    }
  }
  const uint8_t* area = head.data() + kDbfHeaderSize;
  // Descriptors end at the 0x0D; it stands at most (header length - 33) div 32 descriptors in
  // ((header length - 296) div 32 for version 0x30, whose header carries 263 more bytes).
  uint32_t max_fields =
      header[0] == 0x30 ? (header_length >= 296 ? (header_length - 296) / kDbfDescriptorSize : 0)
                        : (header_length - 33) / kDbfDescriptorSize;
  std::vector<DbfField> fields;
  uint32_t offset = 1;
  for (uint32_t k = 0;; ++k) {
    const uint8_t* d = &area[k * kDbfDescriptorSize];
    if (*d == kDbfDescriptorEnd) break;
    if (k == max_fields) throw invalid();
    DbfField f;
    size_t n = 0;
    while (n < 11 && d[n] != 0) ++n;
    f.name.assign(reinterpret_cast<const char*>(d), n);
    f.type = static_cast<char>(d[11]);
    if (f.type == 'C') {
      f.length = d[16] + 256u * d[17];
      f.decimals = 0;
    } else {
      f.length = d[16];
      f.decimals = d[17];
    }
    f.offset = offset;
    f.number = static_cast<int>(k) + 1;
    offset += f.length;
    fields.push_back(std::move(f));
  }
  if (offset != record_length) throw invalid();

  header_ = header;
  header_length_ = header_length;
  record_length_ = record_length;
  change_stamp_ = Get32(&header[16]);
  fields_ = std::move(fields);
  record_count_ = CountFromSize(size);
  record_.assign(record_length_ + 1, ' ');
  record_[record_length_] = kDbfEof;
  last_read_.assign(record_length_, ' ');
  field_changed_.assign(fields_.size(), 0);
  record_changed_ = false;
}

uint32_t DbfTable::StatedRecordCount() const { return Get32(&header_[4]); }

uint32_t DbfTable::CountFromFileSize() {
  int64_t size = dbf_.File().Size();
  if (size < 0) {
    throw ETableError(TableMessage("Error getting FileSize for file %s", {dbf_.Path()}));
  }
  return CountFromSize(size);
}

uint32_t DbfTable::CountFromSize(int64_t size) const {
  if (size <= static_cast<int64_t>(header_length_)) return 0;
  uint64_t count = (static_cast<uint64_t>(size) - header_length_) / record_length_;
  return static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFFull));
}

void DbfTable::CloseFiles() {
  // A pending header goes out while whatever lock the handle holds still stands (closing drops
  // it).
  std::exception_ptr error;
  try {
    FlushPendingWrites();
    if (Writable() && header_dirty_) StoreHeader();
  } catch (...) {
    error = std::current_exception();
  }
  table_locked_ = false;
  stamp_postponed_ = false;
  pending_count_ = 0;
  run_first_ = run_last_ = 0;
  bool ok = true;
  if (memo_) {
    ok = memo_->Close();
    memo_.reset();
  }
  std::string name = dbf_.Path();
  ok = dbf_.Close() && ok;
  if (error) std::rethrow_exception(error);
  if (!ok) throw ETableError(TableMessage("Error in Close of file %s", {name}));
}

void DbfTable::Close() {
  indexes_.clear();  // also after a failed reopen, which leaves them without their table
  if (!IsOpen()) return;
  current_ = 0;
  bof_ = eof_ = true;
  CloseFiles();
}

std::string DbfTable::Alias() const { return UpperCase(BaseFileName(dbf_.Path())); }

// --- Structure ----------------------------------------------------------------------------------

const DbfField* DbfTable::FieldByNumber(int number) const {
  if (number < 1 || number > FieldCount()) return nullptr;
  return &fields_[number - 1];
}

const DbfField* DbfTable::FindField(std::string_view name) const {
  name = TrimRight(name);
  if (name.size() > 11) return nullptr;
  name = name.substr(0, 10);
  for (const DbfField& f : fields_) {
    if (SameText(f.name, name)) return &f;
  }
  return nullptr;
}

int DbfTable::FieldNumber(std::string_view name) const {
  const DbfField* f = FindField(name);
  return f ? f->number : 0;
}

const DbfField& DbfTable::FieldOf(std::string_view name) const {
  const DbfField* f = FindField(name);
  if (!f) {
    throw ETableError(TableMessage("There is no field name %s",
                                   {dbf_.Path() + "->" + std::string(TrimRight(name))}));
  }
  return *f;
}

// --- Records ------------------------------------------------------------------------------------

void DbfTable::MarkRecordChanged() {
  std::fill(field_changed_.begin(), field_changed_.end(), 1);
  record_changed_ = true;
}

void DbfTable::AfterRead() {
  std::memcpy(last_read_.data(), record_.data(), record_length_);
  std::fill(field_changed_.begin(), field_changed_.end(), 0);
  record_changed_ = false;
}

void DbfTable::AfterWrite() { AfterRead(); }

const char* DbfTable::ReadAheadRecord(uint32_t n) {
  if (n < ra_first_ || n >= ra_first_ + ra_count_) {
    // Up to the last record known (a record appended since is read by the next fill), so the
    // read does not run into the end of the file and cost a second call that reads nothing.
    size_t want = ra_buf_.size();
    if (n <= record_count_) {
      want = std::min<size_t>(want, static_cast<size_t>(record_count_ - n + 1) * record_length_);
    }
    FlushPendingWrites();
    int64_t got = dbf_.File().ReadAt(RecordOffset(n), ra_buf_.data(), want);
    if (got < record_length_) {
      ra_count_ = 0;
      ReadError();
    }
    ra_first_ = n;
    ra_count_ = static_cast<uint32_t>(got / record_length_);
  }
  return &ra_buf_[static_cast<size_t>(n - ra_first_) * record_length_];
}

void DbfTable::ReadAt(uint32_t n) {
  if (read_ahead_on_) {
    std::memcpy(record_.data(), ReadAheadRecord(n), record_length_);
    return;
  }
  FlushPendingWrites();
  if (dbf_.File().ReadAt(RecordOffset(n), record_.data(), record_length_) != record_length_) {
    ReadError();
  }
}

void DbfTable::UpdateReadAhead(uint32_t n) {
  if (read_ahead_on_ && n >= ra_first_ && n < ra_first_ + ra_count_) {
    std::memcpy(&ra_buf_[static_cast<size_t>(n - ra_first_) * record_length_], record_.data(),
                record_length_);
  }
}

void DbfTable::SetReadAhead(bool on) {
  read_ahead_on_ = on;
  ra_count_ = 0;
  ra_first_ = 0;
  if (on && record_length_ > 0) {
    size_t records = std::max<size_t>(1, kReadAheadBytes / record_length_);
    ra_buf_.resize(records * record_length_);
  } else if (!on) {
    ra_buf_.clear();
    ra_buf_.shrink_to_fit();
  }
}

void DbfTable::PositionAtEof() {
  current_ = record_count_ == 0 ? 0 : record_count_ + 1;
  eof_ = true;
  bof_ = record_count_ == 0;
  std::fill(record_.begin(), record_.end() - 1, ' ');
  AfterRead();
}

void DbfTable::ReadRecord(int64_t number) {
  if (number > static_cast<int64_t>(record_count_)) RefreshHeader();
  if (number <= 0 || number > static_cast<int64_t>(record_count_) + 1) {
    throw ETableError(
        TableMessage("Record number %d is not in table %s", {std::to_string(number), dbf_.Path()}));
  }
  if (number == static_cast<int64_t>(record_count_) + 1) {
    PositionAtEof();
    return;
  }
  ReadAt(static_cast<uint32_t>(number));
  current_ = static_cast<uint32_t>(number);
  bof_ = eof_ = false;
  AfterRead();
}

void DbfTable::ReadRecord(Move move) {
  switch (move) {
    case Move::First:
    case Move::Last:
      ra_count_ = 0;  // a new pass reads the file again
      if (record_count_ == 0) RefreshHeader();
      if (record_count_ == 0) {
        PositionAtEof();
        return;
      }
      ReadRecord(move == Move::First ? 1 : static_cast<int64_t>(record_count_));
      return;
    case Move::Next: {
      // From the end-of-file position the next record is the one that may have been appended
      // since; otherwise the one after the current.
      int64_t target = static_cast<int64_t>(current_) + (eof_ && current_ > 0 ? 0 : 1);
      if (target > record_count_) RefreshHeader();
      if (target > record_count_) {
        PositionAtEof();
        return;
      }
      ReadRecord(target);
      return;
    }
    case Move::Previous: {
      int64_t target = std::min<int64_t>(static_cast<int64_t>(current_) - 1, record_count_);
      if (target < 1) {
        bof_ = true;
        return;
      }
      ReadRecord(target);
      return;
    }
    case Move::Current:
      if (current_ >= 1 && current_ <= record_count_) ReadRecord(current_);
      return;
  }
}

void DbfTable::BlankRecord() {
  std::fill(record_.begin(), record_.end() - 1, ' ');
  for (const DbfField& f : fields_) {
    if (f.type == 'N' || f.type == 'F') SetNumber(f, 0);
  }
  MarkRecordChanged();
}

void DbfTable::FlushPendingWrites() {
  if (pending_count_ == 0) return;
  const size_t bytes = static_cast<size_t>(pending_count_) * record_length_;
  const uint64_t offset = RecordOffset(pending_first_);
  pending_count_ = 0;  // a failure is reported once, by the call that made the write
  if (RecordWriteObserver* observer = CurrentWriteObserver()) observer->BeforeFileWrite(*this);
  if (!dbf_.File().WriteAt(offset, pending_.data(), bytes)) {
    throw ETableError(TableMessage("Error writing to %s", {dbf_.Path()}));
  }
}

void DbfTable::WriteBytes(uint64_t offset, const void* data, size_t n) {
  FlushPendingWrites();
  if (RecordWriteObserver* observer = CurrentWriteObserver()) observer->BeforeFileWrite(*this);
  if (!dbf_.File().WriteAt(offset, data, n)) {
    throw ETableError(TableMessage("Error writing to %s", {dbf_.Path()}));
  }
}

namespace {
// Releases the index files locked for one write on every path.
struct IndexFilesGuard {
  DbfTable& table;
  ~IndexFilesGuard() {
    try {
      table.UnlockIndexFiles();
    } catch (...) {
    }
  }
};
}  // namespace

void DbfTable::WriteRecord(uint32_t number) {
  if (number < 1 || number > record_count_) {
    AppendRecord();
    return;
  }
  if (!Writable()) throw ETableError(TableMessage("Error writing to %s", {dbf_.Path()}));
  if (RecordWriteObserver* observer = CurrentWriteObserver()) {
    if (current_ == number) {
      observer->BeforeRewrite(*this, number, last_read_.data(), record_.data());
    } else {
      std::vector<char> old(record_length_);
      ReadFully(dbf_.File().Fd(), RecordOffset(number), old.data(), old.size());
      observer->BeforeRewrite(*this, number, old.data(), record_.data());
    }
  }
  LockIndexFiles();
  IndexFilesGuard guard{*this};
  header_dirty_ = true;
  // A record of the locked run, with no index or memo file to keep in step: held back, so the
  // run's consecutive rewrites reach the file in one write before its lock goes.
  if (InLockedRun(number) && indexes_.empty() && !memo_ && !table_locked_) {
    if (pending_count_ > 0 && number != pending_first_ + pending_count_) FlushPendingWrites();
    if (pending_count_ == 0) {
      pending_first_ = number;
      pending_.clear();
    }
    pending_.insert(pending_.end(), record_.begin(), record_.begin() + record_length_);
    ++pending_count_;
  } else {
    WriteBytes(RecordOffset(number), record_.data(), record_length_);
  }
  UpdateReadAhead(number);
  current_ = number;
  bof_ = eof_ = false;
  // The whole header (with the count) is written only by a handle that owns the count; the
  // others write the date and change stamp alone and need nothing of the header on disk.
  const bool owns_count = OwnsRecordCount();
  if (!table_locked_ && owns_count) RefreshHeader();
  if (!stamp_postponed_ || owns_count) WriteHeader();
  BeginIndexBatch(true);
  for (auto& index : indexes_) index->RecordWritten(*this, number);
  index_io_.End();
  if (auto_flush_) FlushAfterWrite();
  AfterWrite();
}

void DbfTable::AppendRecord() {
  if (!Writable()) throw ETableError(TableMessage("Error writing to %s", {dbf_.Path()}));
  LockIndexFiles();
  IndexFilesGuard guard{*this};
  // The header lock keeps two appenders from taking the same record number: without it the
  // append is abandoned before anything is written.
  if (!LockHeaderWithRetries()) {
    throw ETableError(TableMessage("Can not Lock file %s", {dbf_.Path()}));
  }
  struct HeaderGuard {
    DbfTable& t;
    bool held;
    ~HeaderGuard() {
      try {
        if (held) t.Unlock();
      } catch (...) {
      }
    }
  } header_guard{*this, true};

  header_dirty_ = true;
  // Every lock the append needs is held: the table's header and the indexes' headers are read
  // together.
  BeginIndexBatch(false, true);
  RefreshHeader();
  record_[0] = ' ';
  record_[record_length_] = kDbfEof;
  uint32_t number = record_count_ + 1;
  if (RecordWriteObserver* observer = CurrentWriteObserver()) {
    observer->BeforeAppend(*this, number, record_.data());
  }
  WriteBytes(RecordOffset(number), record_.data(), record_length_ + 1);
  record_count_ = number;
  current_ = number;
  bof_ = eof_ = false;
  WriteHeader();
  header_guard.held = false;
  Unlock();
  for (auto& index : indexes_) index->RecordAppended(*this, number);
  index_io_.End();
  if (auto_flush_) FlushAfterWrite();
  AfterWrite();
}

void DbfTable::MarkDeleted() {
  if (Deleted()) return;
  if (current_ < 1 || current_ > record_count_) {
    throw ETableError(TableMessage("Record number %d is not in table %s",
                                   {std::to_string(current_), dbf_.Path()}));
  }
  record_[0] = '*';
  record_changed_ = true;
  WriteRecord(current_);
}

void DbfTable::Recall() {
  if (!Deleted()) return;
  if (current_ < 1 || current_ > record_count_) {
    throw ETableError(TableMessage("Record number %d is not in table %s",
                                   {std::to_string(current_), dbf_.Path()}));
  }
  record_[0] = ' ';
  record_changed_ = true;
  WriteRecord(current_);
}

// --- Fields -------------------------------------------------------------------------------------

void DbfTable::CheckType(const DbfField& f, std::string_view types) const {
  if (types.find(f.type) == std::string_view::npos) {
    throw ETableError(TableMessage("Field %s is the incorrect type", {f.name}));
  }
}

std::string_view DbfTable::GetRaw(const DbfField& f) const {
  return std::string_view(record_.data() + f.offset, f.length);
}

double DbfTable::GetNumber(const DbfField& f) const {
  CheckType(f, "NFBGIM");
  return ParseNumber(GetRaw(f)).value_or(0.0);
}

int64_t DbfTable::GetJulian(const DbfField& f) const {
  CheckType(f, "D");
  std::string_view raw = GetRaw(f);
  if (auto julian = DbfDate::FromDbfText(raw)) return *julian;
  if (auto julian = DbfDate::ParseDisplay(raw)) return *julian;
  throw ETableError(
      TableMessage("Invalid date in field %s",
                   {BaseFileName(dbf_.Path()) + "->" + f.name + " (" + std::string(raw) + ")"}));
}

bool DbfTable::GetLogical(const DbfField& f) const {
  CheckType(f, "L");
  std::string_view raw = GetRaw(f);
  return !raw.empty() && std::string_view("TtYyJj").find(raw[0]) != std::string_view::npos;
}

uint32_t DbfTable::MemoBlock(const DbfField& f) const {
  CheckType(f, "MBG");
  std::string_view t = Trim(GetRaw(f));
  uint32_t block = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), block);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return 0;
  return block;
}

std::string DbfTable::GetMemo(const DbfField& f) {
  std::string text;
  uint32_t block = MemoBlock(f);
  if (block != 0) Memo().Read(block, text);
  return text;
}

size_t DbfTable::GetMemoLength(const DbfField& f) {
  uint32_t block = MemoBlock(f);
  return block == 0 ? 0 : Memo().Length(block);
}

std::string DbfTable::GetDisplay(const DbfField& f) {
  switch (f.type) {
    case 'C':
      return std::string(TrimRight(GetRaw(f)));
    case 'N':
    case 'F': {
      std::string_view t = Trim(GetRaw(f));
      if (!t.empty()) return std::string(t);
      std::string zero;
      FormatFixed(0, f.decimals, zero);
      return zero;
    }
    case 'D':
      return DbfDate::ToDisplay(GetJulian(f));
    case 'L':
      return GetLogical(f) ? "T" : "F";
    case 'M':
      return GetMemo(f);
    case 'B':
      return MemoBlock(f) != 0 ? "--BINARY--" : "--binary--";
    case 'G':
      return MemoBlock(f) != 0 ? "-GENERAL--" : "-general--";
    default:
      return std::string(GetRaw(f));
  }
}

void DbfTable::PutText(const DbfField& f, std::string_view text, bool left) {
  char* p = record_.data() + f.offset;
  std::memset(p, ' ', f.length);
  size_t n = std::min<size_t>(text.size(), f.length);
  std::memcpy(left ? p : p + f.length - n, text.data(), n);
  field_changed_[f.number - 1] = 1;
  record_changed_ = true;
}

void DbfTable::SetRaw(const DbfField& f, std::string_view text) {
  PutText(f, text, f.type == 'C' || f.type == 'D' || f.type == 'L');
}

bool DbfTable::SetNumber(const DbfField& f, double value) {
  CheckType(f, "NF");
  std::string text;
  if (!FormatFixed(value, f.decimals, text) || text.size() > f.length) return false;
  PutText(f, text, false);
  return true;
}

void DbfTable::SetJulian(const DbfField& f, int64_t julian) {
  CheckType(f, "D");
  if (julian == -1) {
    throw ETableError(TableMessage("Invalid %s value for field %s", {"Date", f.name}));
  }
  PutText(f, DbfDate::ToDbfText(julian), true);
}

void DbfTable::SetLogical(const DbfField& f, bool value) {
  CheckType(f, "L");
  PutText(f, value ? "T" : "F", true);
}

void DbfTable::SetLogicalText(const DbfField& f, std::string_view text) {
  CheckType(f, "L");
  if (!text.empty() && std::string_view("TtYyJj").find(text[0]) != std::string_view::npos) {
    SetLogical(f, true);
  } else if (!text.empty() && std::string_view("FfNn").find(text[0]) != std::string_view::npos) {
    SetLogical(f, false);
  } else if (auto number = ParseNumber(text)) {
    SetLogical(f, *number != 0);
  } else {
    throw ETableError(TableMessage("Invalid %s value for field %s", {"Logical", f.name}));
  }
}

MemoFile& DbfTable::Memo() {
  if (!memo_) {
    auto memo = std::make_unique<MemoFile>();
    memo->Open(MemoPathFor(dbf_.Path()), Shared(), Writable());
    memo_ = std::move(memo);
  }
  return *memo_;
}

void DbfTable::SetMemo(const DbfField& f, std::string_view text) {
  uint32_t old_block = MemoBlock(f);  // checks the type
  if (text.empty() && old_block == 0) {
    PutText(f, "0", false);
    return;
  }
  uint32_t block = Memo().Write(old_block, text, MemoFileLockRange(protocol_));
  char buf[16];
  int n = std::snprintf(buf, sizeof buf, "%u", block);
  PutText(f, std::string_view(buf, static_cast<size_t>(n)), false);
}

// --- Header -------------------------------------------------------------------------------------

void DbfTable::RefreshHeader() {
  if (!Shared()) return;
  if (header_reads_.Take(ActiveIndexIo())) {
    header_ = header_read_;
    change_stamp_ = Get32(&header_[16]);
    record_count_ = CountFromSize(header_reads_.size);
    return;
  }
  std::array<uint8_t, kDbfHeaderSize> header;
  if (dbf_.File().ReadAt(0, header.data(), header.size()) != static_cast<int64_t>(header.size())) {
    ReadError();
  }
  header_ = header;
  change_stamp_ = Get32(&header[16]);
  record_count_ = CountFromFileSize();
}

void DbfTable::WriteHeader() {
  if (!Writable() || !header_dirty_ || table_locked_) return;
  StoreHeader();
}

void DbfTable::PostponeHeaderStamp(bool on) {
  stamp_postponed_ = on;
  if (on || !header_dirty_ || !Writable()) return;
  WriteHeader();
  if (auto_flush_) FlushAfterWrite();
}

bool DbfTable::OwnsRecordCount() const {
  if (!Shared() || table_locked_) return true;
  return dbf_.LockCount() > 0 && dbf_.HeldRange() == HeaderLockRange(protocol_);
}

void DbfTable::StoreHeader() {
  DateTime now = Now();
  uint32_t stamp = static_cast<uint32_t>(((now.hour * 64 + now.minute) * 64 + now.second) * 1024 +
                                         now.millisecond);
  std::array<uint8_t, kDbfHeaderSize> h = header_;
  h[1] = static_cast<uint8_t>(now.year % 100);
  h[2] = static_cast<uint8_t>(now.month);
  h[3] = static_cast<uint8_t>(now.day);
  Put32(&h[4], record_count_);
  Put16(&h[8], header_length_);  // the layout this handle works with
  Put16(&h[10], record_length_);
  h[15] = 0;  // never enciphered
  Put32(&h[16], stamp);
  Put32(&h[20], user_id_);
  h[28] &= 0x07;
  if (OwnsRecordCount()) {
    WriteBytes(0, h.data(), h.size());
    header_ = h;
  } else {
    // Without the header lock another program may be appending right now, and the count this
    // handle computed a moment ago may be behind the one that program has just stored: a
    // terminal that trusts the stored count would then append over records that exist. So only
    // the date, the change stamp and the user number are rewritten, which is what tells the
    // others that the table changed.
    WriteBytes(1, &h[1], 3);
    WriteBytes(16, &h[16], 8);
    std::copy(&h[1], &h[4], &header_[1]);
    std::copy(&h[16], &h[24], &header_[16]);
  }
  change_stamp_ = stamp;
  header_dirty_ = false;
}

// --- Locks --------------------------------------------------------------------------------------

bool DbfTable::LockRecord(uint32_t record) {
  // What is read under the lock comes from the file, not from a read-ahead window filled
  // before another program changed the record.
  if (table_locked_) {
    ra_count_ = 0;
    dbf_.Nest();
    return true;
  }
  // A record of the locked run: it was read again when the run was locked.
  if (InLockedRun(record)) {
    dbf_.Nest();
    return true;
  }
  // Taken again while held (a dataset's edit inside a caller's lock), nothing can have changed
  // the record since it was read under the first taking.
  const bool nested = dbf_.LockCount() > 0;
  if (!dbf_.Lock(
          RecordLockRange(protocol_, record, header_length_, record_length_, !indexes_.empty()))) {
    return false;
  }
  if (!nested) RereadWindowRecord(record);
  return true;
}

bool DbfTable::LockRecordRun(uint32_t first, uint32_t last) {
  if (first < 1 || last < first || table_locked_ || dbf_.LockCount() > 0) return false;
  if (first == last) return LockRecord(first);
  const bool index_open = !indexes_.empty();
  LockRange a = RecordLockRange(protocol_, first, header_length_, record_length_, index_open);
  LockRange b = RecordLockRange(protocol_, last, header_length_, record_length_, index_open);
  const uint64_t lo = std::min(a.offset, b.offset);
  const uint64_t hi = std::max(a.offset + a.length, b.offset + b.length);
  if (!dbf_.Lock({lo, hi - lo})) return false;
  run_first_ = first;
  run_last_ = last;
  // The part of the run in the window, read again in one call; records of the run past the
  // window are read from the file when the pass gets to them, after the lock was taken.
  if (read_ahead_on_ && first >= ra_first_ && first < ra_first_ + ra_count_) {
    const uint32_t end = std::min(last, ra_first_ + ra_count_ - 1);
    const size_t bytes = static_cast<size_t>(end - first + 1) * record_length_;
    char* slot = &ra_buf_[static_cast<size_t>(first - ra_first_) * record_length_];
    if (dbf_.File().ReadAt(RecordOffset(first), slot, bytes) != static_cast<int64_t>(bytes)) {
      ra_count_ = 0;
    }
  } else if (read_ahead_on_ && first < ra_first_ + ra_count_ && last >= ra_first_) {
    ra_count_ = 0;  // a run that starts before the window: the window is read again
  }
  return true;
}

// Reads the copy of record `n` in the read-ahead window again from the file (the rest of the
// window stays: each of its records is read again in turn when it is locked).
void DbfTable::RereadWindowRecord(uint32_t n) {
  if (!read_ahead_on_ || n < ra_first_ || n >= ra_first_ + ra_count_) return;
  FlushPendingWrites();
  char* slot = &ra_buf_[static_cast<size_t>(n - ra_first_) * record_length_];
  if (dbf_.File().ReadAt(RecordOffset(n), slot, record_length_) != record_length_) ra_count_ = 0;
}

bool DbfTable::LockHeader() {
  if (table_locked_) {
    dbf_.Nest();
    return true;
  }
  return dbf_.Lock(HeaderLockRange(protocol_));
}

bool DbfTable::LockHeaderWithRetries() {
  if (table_locked_) {
    dbf_.Nest();
    return true;
  }
  return dbf_.LockWithRetries(HeaderLockRange(protocol_));
}

bool DbfTable::LockTable() {
  if (table_locked_) {
    dbf_.Nest();
    return true;
  }
  if (!dbf_.Lock(TableLockRange(protocol_))) return false;
  table_locked_ = true;
  RefreshHeader();
  return true;
}

bool DbfTable::LockWholeFile() { return dbf_.Lock(WholeFileLockRange()); }

void DbfTable::Unlock() {
  if (!table_locked_ || dbf_.LockCount() != 1) {
    if (dbf_.LockCount() == 1) FlushPendingWrites();  // while the run is still locked
    dbf_.Unlock();
    if (dbf_.LockCount() == 0) run_first_ = run_last_ = 0;
    return;
  }
  // The header rewrite postponed while the table was locked goes out before the lock goes:
  // a terminal that takes the header lock right after must find the count of what is there.
  std::exception_ptr error;
  try {
    if (Writable() && header_dirty_) StoreHeader();
  } catch (...) {
    error = std::current_exception();
  }
  dbf_.Unlock();
  table_locked_ = false;
  if (error) std::rethrow_exception(error);
}

void DbfTable::LockIndexFiles() {
  LockRange range = IndexFileLockRange(protocol_);
  for (size_t i = 0; i < indexes_.size(); ++i) {
    DiskFile& file = indexes_[i]->File();
    if (!file.LockWithRetries(range)) {
      for (size_t k = i; k-- > 0;) indexes_[k]->File().Unlock();
      throw ETableError(TableMessage("Can not Lock file %s", {file.Path()}));
    }
  }
}

void DbfTable::UnlockIndexFiles() {
  index_io_.End();
  for (size_t i = indexes_.size(); i-- > 0;) indexes_[i]->File().Unlock();
}

void DbfTable::BeginIndexBatch(bool rewrite, bool table_header) {
  table_header = table_header && Shared();
  if ((indexes_.empty() && !table_header) || !BatchedIoInUse()) return;
  index_io_.Begin();
  if (table_header) {
    const int64_t size = static_cast<int64_t>(header_length_) +
                         static_cast<int64_t>(record_count_) * record_length_ + 1;
    header_reads_.Add(index_io_, dbf_.File().Fd(), header_read_.data(), header_read_.size(), size);
  }
  for (auto& index : indexes_) index->PrepareUpdate(*this, index_io_, rewrite);
  index_io_.RunReads();
}

void DbfTable::AddIndex(std::unique_ptr<IndexHook> index) { indexes_.push_back(std::move(index)); }

}  // namespace kelvane
