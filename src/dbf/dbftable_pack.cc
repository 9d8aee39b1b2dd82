// The table's flushes and whole-file work: Zap and Pack, with the checks that nobody else has
// the file open first.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/packnote.h"
#include "dbf/tableerror.h"
#include "platform/byteorder.h"
#include "platform/dbfdate.h"
#include "platform/file_sync.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {

// --- Maintenance --------------------------------------------------------------------------------

void DbfTable::Flush() {
  FlushPendingWrites();
  if (Writable() && !dbf_.File().Sync()) {
    throw ETableError(TableMessage("Error on Flush for file %s", {dbf_.Path()}));
  }
  if (memo_) memo_->Flush();
  for (auto& index : indexes_) index->Flush();
}

// The flush a write makes when AutoFlush is on; inside a DeferredSync scope the files are synced
// once when the scope commits instead.
void DbfTable::FlushAfterWrite() {
  if (!DeferredSync::Active()) {
    Flush();
    return;
  }
  if (Writable()) DeferredSync::Defer(dbf_.Path());
  if (memo_ && memo_->Writable()) DeferredSync::Defer(memo_->Path());
  for (auto& index : indexes_) {
    if (index->File().Writable() && index->TakePagesWritten()) {
      DeferredSync::Defer(index->File().Path());
    }
  }
}

void DbfTable::RequireExclusive(std::string_view operation) const {
  if (Shared() || !Writable()) {
    throw ETableError(TableMessage("%s requires full access to file %s", {operation, dbf_.Path()}));
  }
}

void DbfTable::RequireNoForeignOpens() {
  RequireNotOpenElsewhere(dbf_.Path());
  const std::string memo_path = MemoPathFor(dbf_.Path());
  if (memo_ || FileExistsCi(memo_path)) RequireNotOpenElsewhere(ResolvePath(memo_path));
  for (auto& index : indexes_) RequireNotOpenElsewhere(index->File().Path());
}

namespace {

// The whole-file lock and the protocol's table lock, asked of the operating system even though
// the handle is exclusive: terminals that reach the data folder through Samba do not see our
// share mode, only byte-range locks. Exclusive maintenance therefore waits (with the retries of
// the index locks) until no terminal holds a record, header or table lock, and keeps them out
// until the files are replaced. Released when the object goes (or with the file's close).
class MaintenanceLocks {
 public:
  MaintenanceLocks(OsFile& file, LockProtocol protocol)
      : file_(&file), ranges_{WholeFileLockRange(), TableLockRange(protocol)} {}
  ~MaintenanceLocks() { Release(); }
  MaintenanceLocks(const MaintenanceLocks&) = delete;
  MaintenanceLocks& operator=(const MaintenanceLocks&) = delete;

  bool TakeWithRetries() {
    for (int attempt = 0; attempt < DiskFile::kRetryAttempts; ++attempt) {
      if (TakeOnce()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(DiskFile::kRetryPauseMs));
    }
    return false;
  }
  // The file was closed, which dropped them.
  void Forget() { held_ = 0; }
  // The descriptor that holds them moved to `file` (the locks belong to the open file).
  void MovedTo(OsFile& file) { file_ = &file; }
  void Release() {
    for (; held_ > 0; --held_) {
      const LockRange& r = ranges_[held_ - 1];
      if (file_->IsOpen()) file_->Unlock(r.offset, r.length);
    }
  }

 private:
  bool TakeOnce() {
    for (const LockRange& r : ranges_) {
      if (!file_->TryLock(r.offset, r.length, true)) {
        Release();
        return false;
      }
      ++held_;
    }
    return true;
  }

  OsFile* file_;
  std::array<LockRange, 2> ranges_;
  size_t held_ = 0;
};

}  // namespace

void DbfTable::Zap() {
  RequireExclusive("Zap");
  MaintenanceLocks locks(dbf_.File(), protocol_);
  if (!locks.TakeWithRetries()) {
    throw ETableError(TableMessage("%s requires full access to file %s", {"Zap", dbf_.Path()}));
  }
  bool has_memo_field = std::any_of(fields_.begin(), fields_.end(),
                                    [](const DbfField& f) { return IsMemoType(f.type); });
  RequireNoForeignOpens();
  if (memo_ || (has_memo_field && FileExistsCi(MemoPathFor(dbf_.Path())))) Memo().Zap();
  record_count_ = 0;
  current_ = 0;
  header_dirty_ = true;
  char eof = kDbfEof;
  WriteBytes(header_length_, &eof, 1);
  if (!dbf_.File().Truncate(header_length_ + 1)) {
    throw ETableError(TableMessage("Error in Truncate of file %s", {dbf_.Path()}));
  }
  WriteHeader();
  ra_count_ = 0;
  PositionAtEof();
  for (auto& index : indexes_) index->Rebuild(*this);
}

std::string DbfTable::PackTempName(int month, int day, int hour, int minute, int second,
                                   int millisecond) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint32_t d = static_cast<uint32_t>(month * 100 + 10000 + day);
  uint32_t t =
      static_cast<uint32_t>((hour + 10) * 1000000 + minute * 10000 + second * 100 + millisecond);
  std::string name(1, static_cast<char>('a' + d % 26));
  auto base36 = [&](uint32_t v) {
    do {
      name += kDigits[v % 36];
      v /= 36;
    } while (v != 0);
  };
  base36(d / 26);
  base36(t);
  return name;
}

std::string DbfTable::DrawTempPath() {
  static std::mutex mu;
  static std::string last;  // the name drawn last by this process
  std::string dir = DirName(dbf_.Path());
  for (;;) {
    DateTime now = Now();
    std::string name =
        PackTempName(now.month, now.day, now.hour, now.minute, now.second, now.millisecond);
    std::string path = JoinPath(dir, name + ".dbf");
    {
      std::lock_guard lock(mu);
      if (name != last && !FileExistsCi(path) && !FileExistsCi(MemoPathFor(path))) {
        last = name;
        return path;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the next name needs a new ms
  }
}

void DbfTable::Pack() {
  RequireExclusive("Pack");
  const bool old_read_ahead = read_ahead_on_;
  const bool old_use_deleted = use_deleted_;
  const std::string path = dbf_.Path();
  const bool shared = Shared(), writable = Writable();
  std::string memo_path = ResolvePath(MemoPathFor(path));

  SetReadAhead(true);
  use_deleted_ = false;
  std::string temp = DrawTempPath();
  std::string temp_memo = MemoPathFor(temp);
  auto restore = [&] {
    use_deleted_ = old_use_deleted;
    SetReadAhead(old_read_ahead);
  };

  MaintenanceLocks locks(dbf_.File(), protocol_);
  try {
    if (!locks.TakeWithRetries()) {
      throw ETableError(
          TableMessage("%s requires full access to file %s", {"CopyFile", dbf_.Path()}));
    }
    RefreshHeader();
    // The note names the copy before it exists, so a pack cut short leaves nothing unnamed.
    if (!WritePackNote(path, "COPY", temp, temp_memo)) {
      throw ETableError(TableMessage("Error on Write of file %s", {PackNotePath(path)}));
    }
    DbfBuilder::CreateLike(temp, Version(), fields_);
    DbfTable copy;
    copy.Open(temp, false, true);
    std::string memo_text;
    uint32_t total = record_count_;
    // The copy is a new file nobody else has open: its records go out in large writes and its
    // header once at the end, instead of a record write and a header write per record.
    constexpr size_t kBatchBytes = 1 << 20;
    std::string batch;
    batch.reserve(kBatchBytes + record_length_ + 1);
    uint64_t batch_offset = copy.RecordOffset(1);
    uint32_t copied = 0;
    auto flush = [&] {
      copy.WriteBytes(batch_offset, batch.data(), batch.size());
      batch_offset += batch.size();
      batch.clear();
    };
    ReportStatus(-1, 6, static_cast<int>(total));
    for (uint32_t n = 1; n <= total; ++n) {
      ReadRecord(n);
      ReportStatus(6, static_cast<int>(n), 0);
      if (Deleted()) continue;
      std::memcpy(copy.record_.data(), record_.data(), record_length_);
      for (const DbfField& f : fields_) {
        if (!IsMemoType(f.type)) continue;
        const DbfField& target = copy.fields_[f.number - 1];
        copy.PutText(target, "", false);  // the old block number means nothing in the new file
        uint32_t block = MemoBlock(f);
        if (block == 0) continue;
        Memo().Read(block, memo_text);
        copy.SetMemo(target, memo_text);
      }
      batch.append(copy.record_.data(), record_length_);
      ++copied;
      if (batch.size() >= kBatchBytes) flush();
    }
    batch.push_back(static_cast<char>(kDbfEof));
    flush();
    copy.record_count_ = copied;
    copy.header_dirty_ = true;
    copy.WriteHeader();
    // The memo file names its table: the packed table's name, not the temporary one.
    if (FileExistsCi(temp_memo)) copy.Memo().WriteTableName(BaseFileName(path));
    ReportStatus(0, 0, 0);
    copy.Close();
  } catch (...) {
    DeleteFileCi(temp);
    DeleteFileCi(temp_memo);
    DeleteFileCi(PackNotePath(path));
    restore();
    throw;
  }

  // The renames replace the old files in one step each, so the table's name never goes missing.
  // They happen while the locks still keep the terminals out of the old files. The copy is on
  // the disk before it takes the table's name, and the note says so, so that whatever moment
  // stops the process, the old table or the new one is whole with its memo file
  // (RecoverInterruptedPack).
  //
  // From the rename on, a program that opens the table reaches the copy, whose indexes are not
  // rebuilt yet. So the copy is held before it takes the name, exclusively (share mode) and with
  // the maintenance locks, and stays this handle's file until the indexes describe it: such a
  // program finds the table in use, and cannot keep the reopen below from happening.
  bool temp_has_memo = FileExistsCi(temp_memo);
  bool synced = SyncPath(temp) && (!temp_has_memo || SyncPath(temp_memo));
  OsFile next;
  std::optional<MaintenanceLocks> next_locks;
  if (synced) {
    try {
      next = OsFile::Open(temp, writable, false);
      next_locks.emplace(next, protocol_);
      synced = next_locks->TakeWithRetries();
    } catch (const std::exception&) {
      synced = false;
    }
  }
  // Right before the table and its memo file are replaced (and its indexes rebuilt), with the
  // locks of the old files and of the copy held.
  std::exception_ptr in_use;
  if (synced) {
    try {
      RequireNoForeignOpens();
    } catch (const ESharingViolation&) {
      in_use = std::current_exception();
      synced = false;
    }
  }
  if (in_use) {
    next_locks.reset();
    next.Close();
    restore();
    DeleteFileCi(temp);
    DeleteFileCi(temp_memo);
    DeleteFileCi(PackNotePath(path));
    std::rethrow_exception(in_use);
  }
  if (!synced || !WritePackNote(path, "SWAP", temp, temp_has_memo ? temp_memo : "") ||
      !RenameFileCi(temp, path)) {
    next_locks.reset();
    next.Close();
    restore();
    DeleteFileCi(temp);
    DeleteFileCi(temp_memo);
    DeleteFileCi(PackNotePath(path));
    throw ETableError(TableMessage("Error on Rename of file %s", {path}));
  }
  next.Renamed(path);
  bool memo_ok = !temp_has_memo || RenameFileCi(temp_memo, memo_path);
  const std::string dir = DirName(path);
  SyncPath(dir);
  if (memo_ok) {
    DeleteFileCi(PackNotePath(path));
    SyncPath(dir);
  }
  header_dirty_ = false;  // the old file is gone from the folder
  CloseFiles();
  locks.Forget();
  AdoptFile(std::move(next), shared);
  next_locks->MovedTo(dbf_.File());
  restore();
  if (!memo_ok) throw ETableError(TableMessage("Error on Rename of file %s", {memo_path}));
  for (auto& index : indexes_) index->Rebuild(*this);
  ReadRecord(Move::First);
}

}  // namespace kelvane
