#pragma once
// Head-office imports: text files that head office drops into the data folder, each written into
// one table and then deleted. They run for a store as the first step of its PLU update turn, under
// the store lock, in this order:
//
//   file            table                          mode            row taken when
//   "trsum.pos"     the store's Trsum<n>.dbf       update or add   categ + numbr not blank
//   "plu__.pos"     the store's PLU__<n>.DBF       update or add   plu_num not blank
//   "wposmenu.pos"  WPOSMENU.DBF                   replace all     menu_no and item_no not blank
//   "clerkgrp.pos"  CLERKGRP.DBF                   update or add   number and store not blank
//
// File format. Windows-1252 bytes; lines end in CR LF, LF or a lone CR. The first line names the
// columns, every further line is one row. A line is split into items at "¦" (0xA6) the way the
// head-office side's list splitting reads it (SplitImportLine): an item also ends at a blank or a
// control character unless it is written in double quotes (two double quotes inside stand for
// one); blanks and control characters around items are dropped; two "¦" in a row give an empty
// item, and a "¦" that ends the line gives an empty last item. So an unquoted description with a
// blank in it shifts every later column of its row by one.
//
// Columns are matched to the table's fields without regard to case (the first column of a name
// counts); columns that name no field are ignored, fields without a column are left alone (empty
// on a new record). A non-empty item is given to its field as text (converted to the field's
// type); an empty item clears the field. An existing record keeps its key fields.
//
// Keys. A transaction-summary row is found by CATEG + NUMBR in the table's order TRNUM<n>, with
// NUMBR right-aligned in 5 characters; a PLU row by PLU_NUM right-aligned in 16 in the order
// PLNUL<n>; a clerk group by NUMBER and STORE as the row gives them. The right-aligned form is also
// what a new record gets. A PLU row sets LASTCHANGE to the change stamp of the moment.
//
// A file is taken only when whole and nobody writes it, and claimed before it is read
// (data/incoming.h). Every row is checked against the table before the table changes. A run that
// goes through deletes its file, with a status-log line counting the rows. A file whose content
// is wrong (a missing key column, an empty file, a row with fewer items than a mapped column, a
// value its field cannot take) is set aside as "<name>.bad-<date-time>" with a log line naming
// the line and the value, the table unchanged, and the imports after it go on. A record that
// stays locked by another program ends the run: the rows written before stay written, and the
// next turn reads the claimed file again from its first row. A line with no items at all is no
// row and is passed over.
//
// Locks. Terminals have these tables open while an import runs. A record that is updated is taken
// with ServerLock (the record lock, 100 attempts 1 ms apart) before it is edited; appends take the
// header lock; every open index file of the target is updated under its own lock. The menu is
// emptied through an exclusive open, so it is replaced only while no terminal has it open. Runs
// on the thread of the PLU update; the store lock keeps the store's TRSUM and PLU work out, and
// nothing else guards the general tables (menu, clerk groups) during an import.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fair_mutex.h"
#include "platform/textfmt.h"

namespace kelvane {

class TAStore;
class TableDataSet;

namespace hq {
inline constexpr std::string_view kTrsumFile = "trsum.pos";
inline constexpr std::string_view kPluFile = "plu__.pos";
inline constexpr std::string_view kMenuFile = "wposmenu.pos";
inline constexpr std::string_view kClerkGroupFile = "clerkgrp.pos";
inline constexpr size_t kNumbrWidth = 5;    // NUMBR of a transaction-summary section
inline constexpr size_t kPluNumWidth = 16;  // PLU_NUM of a PLU item

// The change stamp of a PLU item: yyyymmdd x 100000 + seconds since midnight (rounded to whole
// seconds), as decimal text. 21 June 2016 12:00:00 gives "2016062143200".
std::string ChangeStamp(const DateTime& t);
}  // namespace hq

// The items of one line of an import file (see the header comment).
std::vector<std::string> SplitImportLine(std::string_view line);
// The lines of a file's text; a line end at the very end makes no empty last line.
std::vector<std::string> SplitImportLines(std::string_view text);

// What a run needs besides its target table.
struct HqImportSetup {
  std::string data_folder;                   // where the import files lie
  std::string store;                         // the store imported for
  FairRecursiveMutex* store_lock = nullptr;  // the store's lock, taken for each run
  std::function<DateTime()> clock;           // the moment of a change stamp; empty: Now()
};

// One import: the algorithm of a run, with the parts that differ per file left to the importer
// classes. An importer lives for one run. Not thread-safe.
class THqImporter {
 public:
  // `target`: the closed target dataset, set up with its folder, table, lock protocol and every
  // index file to keep current (and its controlling order for the seek).
  THqImporter(TableDataSet& target, const HqImportSetup& setup);
  virtual ~THqImporter() = default;
  THqImporter(const THqImporter&) = delete;
  THqImporter& operator=(const THqImporter&) = delete;

  // Imports the file when the data folder has one that is whole (data/incoming.h), then deletes
  // it. False when no file was taken. A file whose content is wrong (a missing key column, an
  // empty file, a short row, a value its field cannot take) is set aside whole, before the
  // table changes, and true is returned; any other failure raises and leaves the claimed file
  // for the next turn. The target is closed afterwards.
  bool Run();

 protected:
  // After the header is read: find the key columns (raise when one is missing).
  virtual void Prepare() = 0;
  // After the row's fields are set, before the record is written.
  virtual void AfterFill() {}
  // True: the table is emptied first and every row is added.
  virtual bool ReplaceAll() const { return false; }
  // Whether the current row is imported; may put key items into the form they are stored in.
  virtual bool AcceptRow() = 0;
  // Whether an existing record's field (by name) takes the row's value.
  virtual bool OverwritesField(std::string_view field) const = 0;
  // Positions the open target on the record the row updates; true when there is one.
  virtual bool FindExisting() = 0;
  virtual std::string_view FileName() const = 0;
  virtual TableDataSet& Target() { return target_; }

  // The column of that name (case ignored), or -1.
  int Column(std::string_view name) const;
  // As Column; raises when the file has no such column.
  int KeyColumn(std::string_view name) const;
  // The current row's item in `column`; raises when the row has fewer items.
  std::string& Item(int column);
  const std::string& Store() const { return setup_.store; }
  DateTime Moment() const;

 private:
  void ImportRow(TableDataSet& t, const std::vector<int>& field_columns);
  // Sets the fields of the record being written from the current row (an existing record keeps
  // the fields the importer does not overwrite).
  void FillRow(TableDataSet& t, const std::vector<int>& field_columns, bool existing);
  [[noreturn]] void ShortRow(int column) const;

  TableDataSet& target_;
  const HqImportSetup setup_;
  std::vector<std::string> columns_;  // the header's column names
  std::vector<std::string> values_;   // the current row's items
  size_t line_ = 0;                   // the current line's number, from 1
};

// "trsum.pos" into the store's transaction summary (controlling order TRNUM<n>).
class TTrsumImporter : public THqImporter {
 public:
  using THqImporter::THqImporter;

 protected:
  void Prepare() override;
  bool AcceptRow() override;
  bool OverwritesField(std::string_view field) const override;
  bool FindExisting() override;
  std::string_view FileName() const override { return hq::kTrsumFile; }

 private:
  int categ_ = -1, numbr_ = -1;
  std::string key_;
};

// "plu__.pos" into the store's PLU table; the seek uses the order PLNUL<n>, which the target must
// have among its index files.
class TPluImporter : public THqImporter {
 public:
  using THqImporter::THqImporter;

 protected:
  void Prepare() override;
  void AfterFill() override;
  bool AcceptRow() override;
  bool OverwritesField(std::string_view field) const override;
  bool FindExisting() override;
  std::string_view FileName() const override { return hq::kPluFile; }

 private:
  int plu_num_ = -1;
  std::string key_;
};

// "wposmenu.pos" replaces the whole menu.
class TMenuImporter : public THqImporter {
 public:
  using THqImporter::THqImporter;

 protected:
  void Prepare() override;
  bool ReplaceAll() const override { return true; }
  bool AcceptRow() override;
  bool OverwritesField(std::string_view) const override { return true; }
  bool FindExisting() override { return false; }
  std::string_view FileName() const override { return hq::kMenuFile; }

 private:
  int menu_no_ = -1, item_no_ = -1;
};

// "clerkgrp.pos" into the clerk groups of all stores.
class TClkGrpImporter : public THqImporter {
 public:
  using THqImporter::THqImporter;

 protected:
  void Prepare() override;
  bool AcceptRow() override;
  bool OverwritesField(std::string_view field) const override;
  bool FindExisting() override;
  std::string_view FileName() const override { return hq::kClerkGroupFile; }

 private:
  int number_ = -1, store_ = -1;
};

// The four target tables of a store's imports, each closed and set up as THqImporter asks.
struct HqImportTargets {
  TableDataSet& trsum;
  TableDataSet& plu;
  TableDataSet& menu;
  TableDataSet& clerk_groups;
};

// Runs the four importers in the order transaction summary, PLU, menu, clerk groups. The first
// failure raises and the importers after it do not run.
void ImportAll(const HqImportSetup& setup, const HqImportTargets& targets);

// The head-office imports of `store` as its PLU update turn runs them: the targets are the
// store's TRSUM and PLU tables and the general data module's menu and clerk-group tables, each
// opened with every index file the terminals keep for it. True when every file present went
// through (no file: nothing to do); otherwise false with the error's text in `failure`. Takes the
// store lock (the caller may hold it already). Defined with the store code (store/hq_imports.cc),
// which links this library.
bool RunHeadOfficeImports(TAStore& store, std::string* failure);

}  // namespace kelvane
