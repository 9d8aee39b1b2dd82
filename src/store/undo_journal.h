#pragma once
// The undo journal of a store: what a change of several records (a table's sale written,
// cleared or moved, a block of transaction-summary updates, the store load's release and
// clean-up passes) found in each record before it changed it, so that a change cut short by a
// crash is taken back whole at the next store load, before the store serves a request. The
// tables keep the layout the terminals know; the journal is a file of the server's own beside
// them (docs/JOURNAL.md has its format byte by byte).
//
// One journal file per kind of work and store, named after the table whose lock serialises that
// work: "SUSP_<n>.UND" (everything under the suspend lock, and the store load) and
// "Trsum<n>.UND" (TRSUM MANY, under the store lock). It exists only while a change runs.
//
// The protocol: the journal is created (exclusively: a file another program holds open is never
// taken over) and installed as this thread's record-write observer. Before a record of a watched
// table is rewritten its old bytes go to the journal with a hash of the new ones; before a record
// is appended its number goes there (or, for a table whose appends carry a known field value, one
// entry covers every append of the change). The journal is written and synced to the disk
// before the table bytes it covers are written, in one sync per run of records. Commit syncs the
// changed tables and then removes the journal (and syncs the folder), so a change is acknowledged
// only once it is durable. A journal left behind is replayed backwards: a rewritten record whose
// bytes are still those the change wrote gets its old bytes back (a record another writer
// changed since is left alone and logged); an appended record is deleted and, where the table
// says so, its name field blanked (SUSP_: a free slot). Replay is idempotent: a crash during it
// is replayed again.
//
// Threads: one journal is used by the thread that made it, under the lock of its kind of work.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/write_observer.h"
#include "platform/osfile.h"

namespace kelvane {

class TableDataSet;

// The journal file of the work serialised by the table at `table_path` (a store table): the
// table's folder and base name with the extension ".UND".
std::string UndoJournalPath(const std::string& table_path);

// Takes back what the journal `path` records and removes it. Returns the file names of the
// tables changed (empty when there was no journal or nothing to undo); raises EKVSServer when
// the journal cannot be applied (a table missing or of another record length), and leaves it
// in place then.
std::vector<std::string> ReplayUndoJournal(const std::string& path);

class UndoJournal final : public RecordWriteObserver {
 public:
  // Starts a change described by `what` (for the status log of a replay). A journal left at
  // `path` is replayed first. Raises EKVSServer when the journal cannot be made.
  UndoJournal(std::string path, std::string_view what);
  // Without Commit: the change is taken back now (a failure is logged, and the journal stays for
  // the next store load).
  ~UndoJournal() override;
  UndoJournal(const UndoJournal&) = delete;
  UndoJournal& operator=(const UndoJournal&) = delete;

  // Record writes to the table of `ds` are journaled from now on. `blank_field`: a field blanked
  // when an appended record is taken back (empty: none).
  void Watch(const TableDataSet& ds, std::string_view blank_field = {});
  // Appends to the table of `ds` whose field `field` holds `value` (as the field stores it) are
  // covered by one entry, written at the first of them: a replay takes back every record from
  // there on with that value. REQUIRES: Watch(ds, field) before.
  void WatchAppendsWith(const TableDataSet& ds, std::string_view field, std::string_view value);

  // The change is done: the changed tables are synced, the journal removed. Raises when a sync
  // fails (the journal then stays, and the destructor takes the change back).
  void Commit();

  // RecordWriteObserver.
  void BeforeRewrite(DbfTable& table, uint32_t number, const char* old_bytes,
                     const char* new_bytes) override;
  void BeforeAppend(DbfTable& table, uint32_t number, const char* new_bytes) override;
  void BeforeFileWrite(DbfTable& table) override;

 private:
  struct Watched {
    std::string path;         // resolved path of the table file
    std::string blank_field;  // Watch's field, and WatchAppendsWith's field and value
    std::string match_field, match_value;
    // Known once the table is first written (its layout read):
    uint32_t record_length = 0;
    uint32_t blank_offset = 0, blank_length = 0;
    uint32_t match_offset = 0;
    std::string match;          // the value as the field stores it; empty: none
    bool named = false;         // its 'T' entry is written
    bool written = false;       // the change wrote it
    uint32_t extent_first = 0;  // first append covered by the 'E' entry; 0: none yet
  };
  Watched* Find(DbfTable& table);
  uint16_t Name(Watched& w, DbfTable& table);
  void Add(char kind, const std::string& payload);
  void WriteOut();  // the buffered entries to the file, then synced
  void RollBack();

  std::string path_;
  OsFile file_;
  uint64_t size_ = 0;   // bytes in the file
  std::string buffer_;  // entries not yet in the file
  std::vector<Watched> watched_;
  bool done_ = false;
  WriteObserverScope scope_;
};

}  // namespace kelvane
