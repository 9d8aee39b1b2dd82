#pragma once
// One open DBF table (Clipper dialect) with its record buffer, field codecs, locks and memo file.
//
// Table file (little-endian):
//   header, 32 bytes:
//     0      version byte (accepted: 0x03, 0x04, 0x30, 0x83, 0x8B, 0xF5)
//     1-3    date of the last update: year mod 100, month, day
//     4-7    record count (written, never trusted: the count is (file size - header length) div
//            record length, so a partly written last record or a trailing 0x1A never counts)
//     8-9    header length = offset of record 1
//     10-11  record length, deletion flag included
//     12-14  reserved, kept as read
//     15     enciphered flag, always 0
//     16-19  change stamp ((hour x 64 + minute) x 64 + second) x 1024 + milliseconds
//     20-23  user number (UserID)
//     24-27  reserved, kept
//     28     table flags: bits 0-2 kept as read, the others written 0
//     29-31  reserved, kept
//   field descriptors, 32 bytes each (name 0-10, type 11, length 16, decimals 17; a C field's
//   length is byte 16 + 256 x byte 17), ended by 0x0D;
//   records: byte 0 the deletion flag (" " live, "*" deleted), then the fields in descriptor
//   order without gaps; after the last record the end-of-file mark 0x1A.
//
// Every record write (append or rewrite) also rewrites the header with the date and change
// stamp, so POS terminals notice it; while the table lock is held that rewrite waits until the
// lock is about to be released. The record count (bytes 4-7) is written only under the header or
// table lock (or on an exclusive handle): a rewrite in shared mode leaves it alone, so it can
// never lower a count an appending terminal has just raised.
//
// Locks follow the table's LockProtocol (see diskfile.h). The table itself takes the header lock
// around an append and the index and memo file locks, each with retries ("Can not Lock file
// <name>" when one cannot be had, nothing written); record and table locks are taken by the
// dataset through LockRecord / LockTable / Unlock.
//
// Not thread-safe: one thread uses a table at a time. Failures raise ETableError.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/dbftypes.h"
#include "dbf/diskfile.h"
#include "dbf/index_io.h"
#include "dbf/indexhook.h"
#include "dbf/memofile.h"

namespace kelvane {

class DbfTable {
 public:
  enum class Move { First, Last, Next, Previous, Current };
  // Progress of long operations: (-1, kind, total) at the start, (kind, position, 0) per step,
  // (0, 0, 0) at the end. Kind 6: copying records during Pack.
  using StatusCallback = std::function<void(int, int, int)>;

  static constexpr uint32_t kReadAheadBytes = 32768;

  DbfTable() = default;
  ~DbfTable();
  DbfTable(const DbfTable&) = delete;
  DbfTable& operator=(const DbfTable&) = delete;

  // --- Opening and closing -------------------------------------------------------------------

  // Opens the table `path` (".DBF" added without extension; the name is matched without regard
  // to case). shared = other handles may use the file at the same time; writable = read and
  // write access. Reads the header and descriptors; the current record is 0 (none).
  void Open(std::string_view path, bool shared, bool writable);
  // Open for a name already matched on disk: an absolute path with its extension, as
  // ExistingFileCi gave it (saves looking the name up a second time).
  void OpenFound(const std::string& real_path, bool shared, bool writable);
  // Writes a pending header and closes memo file, indexes and table; releases every lock.
  void Close();
  bool IsOpen() const { return dbf_.IsOpen(); }
  const std::string& Path() const { return dbf_.Path(); }
  bool Shared() const { return dbf_.Shared(); }
  bool Writable() const { return dbf_.Writable(); }
  // The upper-cased base file name ("TRSUM100"): field names are also known as ALIAS->NAME.
  std::string Alias() const;

  // --- Structure (the index and expression layers read these) --------------------------------

  uint8_t Version() const { return header_[0]; }
  // The record count the header states; RecordCount (the whole records the file holds) is what
  // is read. The two differ in a file cut short or a header another program did not update.
  uint32_t StatedRecordCount() const;
  uint32_t HeaderLength() const { return header_length_; }
  uint32_t RecordLength() const { return record_length_; }
  uint32_t RecordCount() const { return record_count_; }
  int FieldCount() const { return static_cast<int>(fields_.size()); }
  // REQUIRES: 0 <= index < FieldCount() (0-based, unlike field numbers).
  const DbfField& Field(int index) const { return fields_[index]; }
  const std::vector<DbfField>& Fields() const { return fields_; }
  // By 1-based field number; nullptr when out of range.
  const DbfField* FieldByNumber(int number) const;
  // By name: trailing spaces removed, the first 10 characters compared without regard to case.
  // nullptr when absent (and for a name longer than 11 characters).
  const DbfField* FindField(std::string_view name) const;
  // 1-based number, 0 when absent.
  int FieldNumber(std::string_view name) const;
  // As FindField; an absent name raises "There is no field name <file>-><name>".
  const DbfField& FieldOf(std::string_view name) const;

  // --- Current record -------------------------------------------------------------------------

  uint32_t RecNo() const { return current_; }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool Deleted() const { return record_[0] == '*'; }
  // The record buffer (RecordLength() bytes, byte 0 the deletion flag) and the copy of the
  // record as it was last read or written.
  const char* RecordBuffer() const { return record_.data(); }
  char* MutableRecordBuffer() { return record_.data(); }
  const char* LastReadBuffer() const { return last_read_.data(); }
  bool RecordChanged() const { return record_changed_; }
  bool FieldChanged(const DbfField& f) const { return field_changed_[f.number - 1] != 0; }
  // Marks the whole buffer changed (after writing into MutableRecordBuffer directly).
  void MarkRecordChanged();

  // Makes record `number` current. A number past the known count re-reads the header first;
  // count + 1 positions at EOF; beyond that, or <= 0, raises "Record number %d is not in table
  // %s".
  void ReadRecord(int64_t number);
  // REQUIRES: the read-ahead buffer is on and 1 <= number <= RecordCount(). Record `number` as
  // it stands in the read-ahead buffer (filled from the file when it does not hold it), without
  // making it current: for passes over the whole table that only look at the records. Valid
  // until the next read.
  const char* ReadAheadRecord(uint32_t number);
  void ReadRecord(Move move);
  // Fills the buffer with an empty record: spaces, N and F fields 0 with their decimals.
  void BlankRecord();
  // Writes the buffer over record n (appends instead when n is outside 1..count).
  void WriteRecord(uint32_t number);
  // Writes the buffer as a new last record and makes it current.
  void AppendRecord();
  void MarkDeleted();
  void Recall();

  // --- Field readers (any field of the table) --------------------------------------------------

  std::string_view GetRaw(const DbfField& f) const;
  std::string GetDisplay(const DbfField& f);
  // N, F, B, G, I, M fields. Empty or invalid text reads as 0.
  double GetNumber(const DbfField& f) const;
  // D fields: Julian day, 0 for the empty date.
  int64_t GetJulian(const DbfField& f) const;
  bool GetLogical(const DbfField& f) const;
  // M, B, G fields.
  uint32_t MemoBlock(const DbfField& f) const;
  std::string GetMemo(const DbfField& f);
  size_t GetMemoLength(const DbfField& f);

  // --- Field writers ---------------------------------------------------------------------------

  // C, D, L fields left-aligned, others right-aligned; cut at the field length.
  void SetRaw(const DbfField& f, std::string_view text);
  // Fixed-point with the field's width and decimals, rounded half away from zero. False (field
  // unchanged) when the text would be wider than the field.
  bool SetNumber(const DbfField& f, double value);
  // YYYYMMDD; a day <= 0 (but -1, which is refused) is the empty date.
  void SetJulian(const DbfField& f, int64_t julian);
  void SetLogical(const DbfField& f, bool value);
  // "TtYyJj..." true, "FfNn..." false, else a number (non-zero true).
  void SetLogicalText(const DbfField& f, std::string_view text);
  void SetMemo(const DbfField& f, std::string_view text);

  // --- Header -----------------------------------------------------------------------------------

  // Shared tables only: re-reads the 32 header bytes and the record count from the file size.
  void RefreshHeader();
  // Rewrites the header when it is dirty, the file writable and no table lock is held.
  void WriteHeader();
  void MarkHeaderDirty() { header_dirty_ = true; }
  // A pass that rewrites many records of a shared table may stamp the header once when it ends
  // rather than after every record: while postponed, a rewrite that does not own the record count
  // leaves the date and change stamp for later (appends, and handles that own the count, still
  // write the header at once). Ending the postponement, or closing, writes the pending stamp (and
  // flushes it when AutoFlush is on).
  void PostponeHeaderStamp(bool on);
  bool HeaderDirty() const { return header_dirty_; }
  uint32_t ChangeStamp() const { return change_stamp_; }  // as last read or written

  // --- Switches ---------------------------------------------------------------------------------

  void SetLockProtocol(LockProtocol p) { protocol_ = p; }
  LockProtocol Protocol() const { return protocol_; }
  void SetUseDeleted(bool on) { use_deleted_ = on; }
  bool UseDeleted() const { return use_deleted_; }
  void SetAutoFlush(bool on) { auto_flush_ = on; }
  bool AutoFlush() const { return auto_flush_; }
  void SetUserID(uint32_t id) { user_id_ = id; }
  uint32_t UserID() const { return user_id_; }
  void SetStatusCallback(StatusCallback cb) { status_ = std::move(cb); }
  void ReportStatus(int a, int b, int c) const {
    if (status_) status_(a, b, c);
  }
  // The read-ahead buffer of sequential passes (32 KB rounded down to whole records).
  void SetReadAhead(bool on);
  bool ReadAhead() const { return read_ahead_on_; }
  // The bytes of record `n` as the read-ahead window holds them, or null when it is not there.
  const char* WindowRecord(uint32_t n) const {
    if (!read_ahead_on_ || n < ra_first_ || n >= ra_first_ + ra_count_) return nullptr;
    return &ra_buf_[static_cast<size_t>(n - ra_first_) * record_length_];
  }

  // --- Locks (one attempt each unless noted) ---------------------------------------------------

  bool LockRecord(uint32_t record);
  // Locks the consecutive records first..last with one request to the system, for a pass that
  // changes several records in a row: the lock conflicts with another's lock of any of them, as
  // their own locks would. While it is held, LockRecord of one of them adds a nesting level
  // without asking the system (and without reading again: the run is read again from the file
  // into the read-ahead window once it is locked); Unlock of the last level releases the run.
  // One attempt; false when refused (some record of the run is locked by another, or this handle
  // holds another lock).
  bool LockRecordRun(uint32_t first, uint32_t last);
  bool LockHeader();
  // The header lock with the retries of the index and memo locks (see DiskFile).
  bool LockHeaderWithRetries();
  // Re-reads the header when granted.
  bool LockTable();
  bool LockWholeFile();
  // Releases one nesting level; the postponed header rewrite happens when the table lock goes.
  void Unlock();
  int LockCount() const { return dbf_.LockCount(); }
  bool TableLocked() const { return table_locked_; }
  LockRange HeldRange() const { return dbf_.HeldRange(); }

  // Every open index file, in order, with retries. On a failure the ones already locked are
  // released and "Can not Lock file <index file>" is raised.
  void LockIndexFiles();
  void UnlockIndexFiles();
  // The batch of the reads of the index updates of the append or rewrite in progress, or null
  // when they are plain calls (see dbf/index_io.h).
  IndexIo* ActiveIndexIo() { return index_io_.Active() ? &index_io_ : nullptr; }

  // --- Indexes (filled by the index layer) ------------------------------------------------------

  void AddIndex(std::unique_ptr<IndexHook> index);
  void CloseIndexes() { indexes_.clear(); }
  size_t IndexCount() const { return indexes_.size(); }
  IndexHook& Index(size_t i) { return *indexes_[i]; }

  // --- Maintenance ------------------------------------------------------------------------------

  // Flushes the operating-system buffers of table, memo file and indexes.
  void Flush();
  // The flush that follows a write when AutoFlush is on: at once, or when this thread's
  // DeferredSync scope commits.
  void FlushAfterWrite();
  // Exclusive only: removes every record (and every memo). Also asks the system for the whole-file
  // and table locks (with retries), which terminals on a Samba share respect; refused: "Zap
  // requires full access to file <name>", nothing changed.
  void Zap();
  // Exclusive only: rewrites the table without its deleted records, under the same locks as Zap
  // (refused: "CopyFile requires full access to file <name>"), held until the copy has replaced
  // the table.
  void Pack();

  // With the table's own locks held, right before its files are cut or replaced: raises
  // ESharingViolation when a program that the share-mode locks do not show (a terminal on a
  // Samba share) has the table, its memo file or one of its open index files open, or when that
  // cannot be told (RequireNotOpenElsewhere).
  void RequireNoForeignOpens();

  // The memo file, opened on first use.
  MemoFile& Memo();

  // Temporary name of Pack for a moment in time (up to 8 characters, lower case).
  static std::string PackTempName(int month, int day, int hour, int minute, int second,
                                  int millisecond);

 private:
  void OpenFile(const std::string& path, bool shared, bool writable);
  // Takes `file` (already open, its share mode held) as the table's file.
  void AdoptFile(OsFile file, bool shared);
  void ReadOpenedFile();
  void ReadStructure();
  uint32_t CountFromFileSize();
  uint32_t CountFromSize(int64_t size) const;
  uint64_t RecordOffset(uint32_t n) const {
    return header_length_ + static_cast<uint64_t>(n - 1) * record_length_;
  }
  void ReadAt(uint32_t n);  // reads record n into the buffer (read-ahead aware)
  void RereadWindowRecord(uint32_t n);
  void PositionAtEof();
  void WriteBytes(uint64_t offset, const void* data, size_t n);
  // Writes the held-back rewrites of the run (see pending_).
  void FlushPendingWrites();
  // Whether record `n` lies in the run of records this handle holds locked.
  bool InLockedRun(uint32_t n) const {
    return run_last_ != 0 && dbf_.LockCount() > 0 && n >= run_first_ && n <= run_last_;
  }
  void AfterRead();
  void AfterWrite();
  // With the index files locked, before the index updates of an append or rewrite: when this
  // thread can batch reads, opens a batch and runs the reads the updates start with; with
  // `table_header` (the header lock held) the batch also reads the table's header and checks its
  // size for the RefreshHeader that follows.
  void BeginIndexBatch(bool rewrite, bool table_header = false);
  void UpdateReadAhead(uint32_t n);
  void PutText(const DbfField& f, std::string_view text, bool left);
  void CheckType(const DbfField& f, std::string_view types) const;
  void RequireExclusive(std::string_view operation) const;
  void CloseFiles();
  // Writes the header now (WriteHeader without its conditions); the record count only when
  // OwnsRecordCount.
  void StoreHeader();
  // Whether this handle may write the record count: exclusive, or holding the header or the
  // table lock.
  bool OwnsRecordCount() const;
  std::string DrawTempPath();
  [[noreturn]] void ReadError() const;

  DiskFile dbf_;
  std::unique_ptr<MemoFile> memo_;
  std::vector<std::unique_ptr<IndexHook>> indexes_;
  IndexIo index_io_;
  // The header read and size check of an append, made in the batch with the indexes' reads: the
  // 32 header bytes, and the file's end where this handle left it (header, records and the end
  // mark).
  HeaderReads header_reads_;
  std::array<uint8_t, kDbfHeaderSize> header_read_{};

  std::array<uint8_t, kDbfHeaderSize> header_{};
  uint32_t header_length_ = 0;
  uint32_t record_length_ = 0;
  uint32_t record_count_ = 0;
  uint32_t change_stamp_ = 0;
  std::vector<DbfField> fields_;

  std::vector<char> record_;     // record length + 1 bytes, the last one 0x1A
  std::vector<char> last_read_;  // the record as last read or written
  std::vector<uint8_t> field_changed_;
  bool record_changed_ = false;
  uint32_t current_ = 0;
  bool bof_ = true, eof_ = true;

  LockProtocol protocol_ = LockProtocol::Default;
  bool use_deleted_ = true;
  bool auto_flush_ = false;
  bool stamp_postponed_ = false;
  bool header_dirty_ = false;
  bool table_locked_ = false;
  uint32_t user_id_ = 0;
  StatusCallback status_;

  bool read_ahead_on_ = false;
  std::vector<char> ra_buf_;
  uint32_t ra_first_ = 0;  // first record in the buffer
  uint32_t ra_count_ = 0;  // whole records in the buffer
  uint32_t run_first_ = 0, run_last_ = 0;  // the locked run of records, while held (else 0)
  // Rewrites of consecutive records of the locked run, held back to go to the file in one write:
  // before any other write, before records are read from the file, before a flush, on close, and
  // before the run's lock goes.
  uint32_t pending_first_ = 0, pending_count_ = 0;
  std::vector<char> pending_;
};

}  // namespace kelvane
