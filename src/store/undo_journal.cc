// The store's undo journal: entries written before the record bytes they cover, replayed
// backwards after a crash. Format (docs/JOURNAL.md):
//
//   entry    := length (u32, of kind + payload) | kind (1 byte) | payload | check (u32)
//   check    := FNV-1a 32 of kind + payload
//   'H' text "KELVANE UNDO 1" LF <what the change is>                     (the first entry)
//   'T' id (u16) | record length (u32) | blank offset (u32) | blank length (u32) | file name
//   'R' id (u16) | record (u32) | hash of the new bytes (u64) | the old bytes (record length)
//   'A' id (u16) | record (u32) | hash of the new bytes (u64)
//   'E' id (u16) | first record (u32) | offset (u32) | the bytes at offset every covered append
//       holds
//
// Integers little-endian; the hash is FNV-1a 64 of the whole record (deletion flag first). A
// reader stops at the first entry that is cut short or fails its check: a crash while the journal
// was being written, before any table byte that entry covers was written.

#include "store/undo_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "dbf/dbftable.h"
#include "dbf/packnote.h"
#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "platform/errors.h"
#include "platform/file_sync.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

// The text after this prefix in the 'H' entry becomes the change's description in the status log.
// An 'H' entry without the prefix is not refused; the replay then keeps speaking of "a change".
constexpr std::string_view kMagic = "KELVANE UNDO 1\n";
constexpr uint32_t kMaxEntry = 64u << 20;  // no record is near this long

// The result is stored in 'R' and 'A' entries and recomputed from the table at replay, so altering
// this function would make the records of a leftover journal look like somebody else's.
uint64_t Hash64(const char* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ull;
  }
  return h;
}

uint32_t Hash32(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    // The cast matters where char is signed: a byte from 0x80 up would otherwise be sign-extended
    // and flip the upper bits of h as well.
    h ^= static_cast<unsigned char>(p[i]);
    h *= 16777619u;
  }
  return h;
}

void Put16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Lowest byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01, which
// Reader::Get(4) turns back into the same number.
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads little-endian integers from a payload; `ok` turns false when it runs short.
struct Reader {
  std::string_view data;
  size_t pos = 0;
  bool ok = true;
  // A read that runs short returns 0 and does not move pos, but ok stays false from then on, so a
  // caller can do several reads and test ok once at the end.
  uint64_t Get(int bytes) {
    if (pos + static_cast<size_t>(bytes) > data.size()) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      v |= static_cast<uint64_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
    }
    pos += static_cast<size_t>(bytes);
    return v;
  }
  std::string_view Rest() { return data.substr(std::min(pos, data.size())); }
};

// The payload is a view into the text given to ParseEntries, so that text must outlive the entries
// and stay unmodified.
struct Entry {
  char kind;
  std::string_view payload;
};

// The whole entries of the journal's text, in order; stops at the first one cut short or
// failing its check.
std::vector<Entry> ParseEntries(std::string_view text) {
  std::vector<Entry> entries;
  size_t pos = 0;
  while (pos + 4 <= text.size()) {
    Reader r{text.substr(pos, 4)};
    uint32_t length = static_cast<uint32_t>(r.Get(4));
    // Refusing length 0 is what makes body[0] below valid, since a body holds at least its kind
    // byte. The last test wants the body and its check present in full: a body of 15 bytes takes 4
    // + 15 + 4 = 23 bytes.
    if (length == 0 || length > kMaxEntry || pos + 4 + length + 4 > text.size()) break;
    std::string_view body = text.substr(pos + 4, length);
    Reader c{text.substr(pos + 4 + length, 4)};
    if (static_cast<uint32_t>(c.Get(4)) != Hash32(body.data(), body.size())) break;
    entries.push_back({body[0], body.substr(1)});
    pos += 4 + length + 4;
  }
  return entries;
}

// The name is joined to the journal's folder, so refusing separators, colons and the dot names
// keeps a replay to files directly in that folder.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\:") == std::string_view::npos;
}

// One table of a replay, open for writing under record locks.
struct ReplayTable {
  std::string name;
  uint32_t record_length = 0;
  uint32_t blank_offset = 0, blank_length = 0;
  std::unique_ptr<DbfTable> table;
  bool changed = false;
};

// Locks record `n` with the retries of the server's writers.
void LockForReplay(DbfTable& t, uint32_t n) {
  for (int attempt = 0; attempt < kServerLockAttempts; ++attempt) {
    if (t.LockRecord(n)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kServerLockPauseMs));
  }
  // Giving up here ends the whole replay before the journal is removed, so a later replay can
  // start again from the same entries.
  throw EKVSServer("Server Lock Failed in " + t.Path());
}

// Rewrites record `n` with `bytes` (RecordLength() of them) under its lock, when `still(current
// bytes)` says so; true when written.
template <typename Still>
bool ReplaceRecord(ReplayTable& rt, uint32_t n, Still still,
                   const std::function<void(char*)>& make) {
  DbfTable& t = *rt.table;
  t.RefreshHeader();
  // A record past the end belongs to an append that was journaled but never reached the table;
  // there is nothing to take back.
  if (n < 1 || n > t.RecordCount()) return false;
  // The lock comes before the read, so the bytes that still() judges are the ones being replaced
  // and no writer honouring the lock can slip in between.
  LockForReplay(t, n);
  struct Unlock {
    DbfTable& t;
    ~Unlock() {
      // A destructor that lets an exception out ends the program, so a failing unlock is
      // swallowed; it may be running while another error is already on its way up.
      try {
        t.Unlock();
      } catch (...) {
      }
    }
  } unlock{t};
  t.ReadRecord(static_cast<int64_t>(n));
  if (!still(t.RecordBuffer())) return false;
  make(t.MutableRecordBuffer());
  t.MarkRecordChanged();
  t.WriteRecord(n);
  rt.changed = true;
  return true;
}

}  // namespace

// Only the last extension of the file name is replaced, and dots in folder names do not count:
// "ORDERS.DBF" gives "ORDERS.UND" in the same folder. Tables that differ only in their extension
// share one journal.
std::string UndoJournalPath(const std::string& table_path) {
  std::string path = ResolvePath(table_path);
  std::string name = BaseName(path);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return JoinPath(DirName(path), name + ".UND");
}

// Returns the names of the tables in which a record was taken back, or nothing when there is no
// journal. The journal is deleted as the last step, so an exception before that leaves it for
// another try; records already restored are recognised by their bytes.
std::vector<std::string> ReplayUndoJournal(const std::string& journal_path) {
  std::string path = ExistingFileCi(journal_path);
  if (path.empty()) return {};
  WriteObserverScope unobserved(nullptr);  // the replay's own writes are not journaled
  std::string text;
  {
    OsFile f = OsFile::Open(path, false, false);
    int64_t size = f.Size();
    if (size < 0) throw EKVSServer("Undo journal " + path + " cannot be read");
    text.resize(static_cast<size_t>(size));
    if (size > 0 && f.ReadAt(0, text.data(), text.size()) != size) {
      throw EKVSServer("Undo journal " + path + " cannot be read");
    }
  }
  std::vector<Entry> entries = ParseEntries(text);
  const std::string folder = DirName(path);
  std::map<uint16_t, ReplayTable> tables;
  std::string what = "a change";
  size_t undone = 0, left = 0;
  auto table_of = [&](uint16_t id) -> ReplayTable& {
    auto it = tables.find(id);
    if (it == tables.end()) {
      throw EKVSServer("Undo journal " + path + " names table " + std::to_string(id) +
                       " without saying which it is");
    }
    ReplayTable& rt = it->second;
    if (!rt.table) {
      std::string table_path = ExistingFileCi(JoinPath(folder, rt.name));
      if (table_path.empty()) {
        throw EKVSServer("Undo journal " + path + " cannot be applied: " + rt.name + " is missing");
      }
      rt.table = std::make_unique<DbfTable>();
      rt.table->SetLockProtocol(LockProtocol::ClipLock);
      rt.table->Open(table_path, true, true);
      // The old bytes are whole record images, so they fit only a table with the same record
      // length. After a change of structure the replay stops rather than writing shifted fields.
      if (rt.table->RecordLength() != rt.record_length) {
        throw EKVSServer("Undo journal " + path + " cannot be applied: the records of " + rt.name +
                         " are no longer " + std::to_string(rt.record_length) + " bytes long");
      }
    }
    return rt;
  };
  // Tables first (an entry only names a table after its 'T' entry), then the changes backwards.
  for (const Entry& e : entries) {
    Reader r{e.payload};
    if (e.kind == 'H') {
      std::string_view body = e.payload;
      if (body.substr(0, kMagic.size()) == kMagic) what = std::string(body.substr(kMagic.size()));
    } else if (e.kind == 'T') {
      auto id = static_cast<uint16_t>(r.Get(2));
      ReplayTable rt;
      rt.record_length = static_cast<uint32_t>(r.Get(4));
      rt.blank_offset = static_cast<uint32_t>(r.Get(4));
      rt.blank_length = static_cast<uint32_t>(r.Get(4));
      rt.name = std::string(r.Rest());
      if (!r.ok || !PlainName(rt.name) || rt.record_length == 0 ||
          rt.blank_offset + rt.blank_length > rt.record_length) {
        throw EKVSServer("Undo journal " + path + " is damaged");
      }
      tables[id] = std::move(rt);
    }
  }
  // Backwards, because a record can be rewritten more than once. For A to B to C the journal holds
  // (A, hash of B) and (B, hash of C): the last entry turns C into B, then the first finds B and
  // restores A. Forwards, the first entry would find C, match nothing, and the record would end as
  // B.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    Reader r{it->payload};
    if (it->kind == 'R') {
      ReplayTable& rt = table_of(static_cast<uint16_t>(r.Get(2)));
      auto n = static_cast<uint32_t>(r.Get(4));
      uint64_t after = r.Get(8);
      std::string_view before = r.Rest();
      if (!r.ok || before.size() != rt.record_length) {
        throw EKVSServer("Undo journal " + path + " is damaged");
      }
      bool other = false;
      bool done = ReplaceRecord(
          rt, n,
          [&](const char* now) {
            // Equal to the old bytes means that the journaled write never reached the table, or
            // that an earlier replay already undid it. Neither counts as undone or as left.
            if (std::memcmp(now, before.data(), before.size()) == 0) return false;
            // The old bytes go back only over exactly what this change wrote. Any other content is
            // a later write by someone else, which is kept and reported.
            if (Hash64(now, rt.record_length) != after) {
              other = true;
              return false;
            }
            return true;
          },
          [&](char* rec) { std::memcpy(rec, before.data(), before.size()); });
      undone += done ? 1 : 0;
      if (other) {
        ++left;
        WriteStatus("???", "Undo of " + what + ": record " + std::to_string(n) + " of " + rt.name +
                               " was changed by another writer since; left as it is");
      }
    } else if (it->kind == 'A' || it->kind == 'E') {
      ReplayTable& rt = table_of(static_cast<uint16_t>(r.Get(2)));
      auto first = static_cast<uint32_t>(r.Get(4));
      uint64_t after = 0;
      uint32_t offset = 0;
      std::string_view match;
      if (it->kind == 'A') {
        after = r.Get(8);
      } else {
        offset = static_cast<uint32_t>(r.Get(4));
        match = r.Rest();
        if (offset + match.size() > rt.record_length) {
          throw EKVSServer("Undo journal " + path + " is damaged");
        }
      }
      if (!r.ok) throw EKVSServer("Undo journal " + path + " is damaged");
      // An appended record is not cut off the table, so the numbers of records behind it stay
      // valid. It is flagged as deleted, and the blank field, if one was named, is filled with
      // spaces; with a blank length of 0 only the flag changes.
      auto take_back = [&](char* rec) {
        rec[0] = '*';
        std::memset(rec + rt.blank_offset, ' ', rt.blank_length);
      };
      if (it->kind == 'A') {
        undone +=
            ReplaceRecord(
                rt, first, [&](const char* now) { return Hash64(now, rt.record_length) == after; },
                take_back)
                ? 1
                : 0;
      } else {
        DbfTable& t = *rt.table;
        t.RefreshHeader();
        // One 'E' entry stands for a whole run of appends, so the table is scanned from the first
        // one to its end. ReplaceRecord refreshes the header, so the end moves along if the table
        // grows meanwhile.
        for (uint32_t n = first; n <= t.RecordCount(); ++n) {
          undone += ReplaceRecord(
                        rt, n,
                        [&](const char* now) {
                          return now[0] != '*' &&
                                 std::memcmp(now + offset, match.data(), match.size()) == 0;
                        },
                        take_back)
                        ? 1
                        : 0;
        }
      }
    }
  }
  std::vector<std::string> changed;
  for (auto& [id, rt] : tables) {
    if (!rt.table) continue;
    // The tables are flushed and closed before the journal is unlinked, because without the
    // journal a failed flush could not be repeated.
    rt.table->Flush();
    rt.table->Close();
    if (rt.changed) changed.push_back(rt.name);
  }
  WriteStatus("???", "Undo journal " + BaseName(path) + ": " + what + " was cut short; " +
                         std::to_string(undone) + " record(s) taken back" +
                         (left > 0 ? ", " + std::to_string(left) + " left as others wrote them"
                                   : std::string()));
  if (::unlink(path.c_str()) != 0 || !SyncPath(folder)) {
    throw EKVSServer("Undo journal " + path + " was applied but cannot be removed");
  }
  return changed;
}

UndoJournal::UndoJournal(std::string path, std::string_view what)
    : path_(std::move(path)), scope_(this) {
  // A journal left by an earlier change uses the same path, so it is applied and removed before
  // the new one is made. If that fails, the exception leaves the constructor and the new change
  // does not start.
  ReplayUndoJournal(path_);
  try {
    file_ = OsFile::Create(path_);
  } catch (const std::exception& e) {
    throw EKVSServer("Undo journal " + path_ + " cannot be made: " + e.what());
  }
  // This only fills the buffer; the file stays empty until the first WriteOut.
  Add('H', std::string(kMagic) + std::string(what));
}

UndoJournal::~UndoJournal() {
  if (done_) return;
  try {
    RollBack();
  } catch (const std::exception& e) {
    WriteStatus("???", "Undo of a change failed (" + std::string(e.what()) +
                           "); the store's next load takes it back");
  }
}

// Only watched tables are journaled, so this must be called before the first write to the table.
// The position in watched_ becomes the table's id in the journal, so entries must not be removed
// or reordered.
void UndoJournal::Watch(const TableDataSet& ds, std::string_view blank_field) {
  Watched w;
  w.path = ExistingFileCi(ds.FullPath());  // as the dataset opens it
  if (w.path.empty()) w.path = ResolvePath(ds.FullPath());
  w.blank_field = std::string(blank_field);
  watched_.push_back(std::move(w));
}

// Lets a run of appends share one 'E' entry. It has no effect on a table that Watch has not been
// given, nor after the table's first journaled write, when Find has already fixed the offsets. The
// replay goes by this value alone, so it must be one that no other writer appends.
void UndoJournal::WatchAppendsWith(const TableDataSet& ds, std::string_view field,
                                   std::string_view value) {
  std::string path = ExistingFileCi(ds.FullPath());
  if (path.empty()) path = ResolvePath(ds.FullPath());
  for (Watched& w : watched_) {
    if (!SameText(w.path, path)) continue;
    w.match_field = std::string(field);
    w.match_value = std::string(value);
  }
}

UndoJournal::Watched* UndoJournal::Find(DbfTable& table) {
  for (Watched& w : watched_) {
    if (!SameText(w.path, table.Path())) continue;
    // A record length of 0 marks a table not seen yet; field offsets are looked up once, when the
    // open table is first at hand.
    if (w.record_length == 0) {
      w.record_length = table.RecordLength();
      if (!w.blank_field.empty()) {
        const DbfField& f = table.FieldOf(w.blank_field);
        w.blank_offset = f.offset;
        w.blank_length = f.length;
      }
      if (!w.match_field.empty()) {
        const DbfField& f = table.FieldOf(w.match_field);
        std::string value = w.match_value.substr(0, f.length);
        // The comparison covers the whole field, so the value is cut or padded to its width: "AB"
        // in a field of 5 becomes "AB" and three spaces.
        value.resize(f.length, ' ');
        w.match_offset = f.offset;
        w.match = value;
      }
    }
    return &w;
  }
  return nullptr;
}

// Writes the 'T' entry at the first use. Callers ask for the id while still building their own
// payload, so 'T' lands in the buffer ahead of the entry that refers to it. The reference must
// point into watched_, as the id is its index there.
uint16_t UndoJournal::Name(Watched& w, DbfTable& table) {
  auto id = static_cast<uint16_t>(&w - watched_.data());
  if (!w.named) {
    std::string payload;
    Put16(payload, id);
    Put32(payload, w.record_length);
    Put32(payload, w.blank_offset);
    Put32(payload, w.blank_length);
    payload += BaseName(table.Path());
    Add('T', payload);
    w.named = true;
  }
  w.written = true;
  return id;
}

// Only buffers the entry. The length counts the kind byte: an 'A' payload is 2 + 4 + 8 = 14 bytes,
// so its length field says 15.
void UndoJournal::Add(char kind, const std::string& payload) {
  std::string body(1, kind);
  body += payload;
  Put32(buffer_, static_cast<uint32_t>(body.size()));
  buffer_ += body;
  Put32(buffer_, Hash32(body.data(), body.size()));
}

void UndoJournal::WriteOut() {
  if (buffer_.empty()) return;
  if (!file_.IsOpen() || !file_.WriteAt(size_, buffer_.data(), buffer_.size()) || !file_.Sync()) {
    throw EKVSServer("Undo journal " + path_ + " cannot be written");
  }
  // The position advances and the buffer empties only after both write and sync succeeded, so a
  // repeated call writes the same entries at the same place.
  size_ += buffer_.size();
  buffer_.clear();
}

void UndoJournal::BeforeRewrite(DbfTable& table, uint32_t number, const char* old_bytes,
                                const char* new_bytes) {
  if (done_) return;
  Watched* w = Find(table);
  if (w == nullptr) return;
  // A rewrite that changes nothing needs no undo, and leaves the table unnamed and out of the sync
  // in Commit.
  if (std::memcmp(old_bytes, new_bytes, w->record_length) == 0) return;
  std::string payload;
  Put16(payload, Name(*w, table));
  Put32(payload, number);
  Put64(payload, Hash64(new_bytes, w->record_length));
  payload.append(old_bytes, w->record_length);
  // Left in the buffer until BeforeFileWrite or the next journaled append, so several rewrites can
  // share one sync.
  Add('R', payload);
}

void UndoJournal::BeforeAppend(DbfTable& table, uint32_t number, const char* new_bytes) {
  if (done_) return;
  Watched* w = Find(table);
  if (w == nullptr) return;
  // The 'E' scan passes over records flagged '*', so a record appended as already deleted is not
  // treated as covered and gets an 'A' entry of its own.
  const bool matches =
      !w->match.empty() && new_bytes[0] != '*' &&
      std::memcmp(new_bytes + w->match_offset, w->match.data(), w->match.size()) == 0;
  // Record numbers start at 1, so 0 means no 'E' entry yet. Once one was written for record 101,
  // matching appends 102, 103 and on need no entry and no sync.
  if (matches && w->extent_first != 0 && number >= w->extent_first) return;
  std::string payload;
  Put16(payload, Name(*w, table));
  Put32(payload, number);
  if (matches) {
    Put32(payload, w->match_offset);
    payload += w->match;
    Add('E', payload);
    w->extent_first = number;
  } else {
    Put64(payload, Hash64(new_bytes, w->record_length));
    Add('A', payload);
  }
  WriteOut();
}

// Puts the buffered entries on disk before the table's bytes. Without this order a crash could
// leave a changed record whose old bytes are nowhere.
void UndoJournal::BeforeFileWrite(DbfTable& /*table*/) {
  if (!done_) WriteOut();
}

// Removing the journal is the moment the change becomes final, so the table data is synced first.
// The tables must have written their records before this call: later writes are neither synced
// here nor journaled. If it throws, done_ is still false and the destructor rolls back.
void UndoJournal::Commit() {
  if (done_) return;
  for (const Watched& w : watched_) {
    if (w.written && !SyncPathData(w.path)) {
      throw EKVSServer("Error writing to " + w.path);
    }
  }
  buffer_.clear();
  file_.Close();
  // Still there, the journal would take the change back at the next load: the change fails (and
  // is taken back now) rather than being acknowledged.
  if (::unlink(path_.c_str()) != 0)
    throw EKVSServer("Undo journal " + path_ + " cannot be removed");
  done_ = true;
  // The change already stands at this point, so a failing folder sync is logged and not raised.
  if (!SyncPath(DirName(path_))) WriteStatus("???", "Folder of " + path_ + " cannot be synced");
}

void UndoJournal::RollBack() {
  // Set first, so that the write hooks stay silent and the destructor does not roll back a second
  // time, even if the replay throws.
  done_ = true;
  buffer_.clear();  // entries whose table bytes were never written
  // The replay opens and then deletes this same file, so the journal's own handle is closed
  // beforehand.
  file_.Close();
  ReplayUndoJournal(path_);
}

}  // namespace kelvane
