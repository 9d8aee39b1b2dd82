#pragma once
// Integrity check of a table and its NTX indexes, for support staff (tools/dbcheck) and for the
// tests after randomized runs.
//
// The table: the header's record count and the file size agree (records, then at most the
// end-of-file mark), every deletion flag is " " or "*", every memo reference points inside the
// memo file at a readable memo.
// Each index: a usable header whose sizes follow from the key size; every page inside the file,
// reached once, with a key count within the maximum and item offsets inside the page, child
// pointers either all zero (a leaf) or all pages, and keys in every page but the root; the tree
// no deeper than NtxIndex::kMaxDepth; keys in index order; every entry's record exists,
// satisfies the FOR condition and has exactly the entry's key; no record has two entries. A
// plain index holds every record that satisfies the FOR condition; a unique index holds no key
// twice but need not hold every key (when an entry leaves, another record with its key does not
// take its place).
//
// The files are opened shared and read-only, so a check can run beside the terminals; a check
// made while others write may report faults that are only changes in flight.

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane {

class DbfTable;

class DbCheck {
 public:
  struct Report {
    std::vector<std::string> lines;  // everything, in order
    int faults = 0;
    bool Sound() const { return faults == 0; }
    std::string Text() const;
  };

  // Checks `table_path` and each index file named (".ntx" added without extension; a name
  // without folder lives in the table's folder). Never throws: failures become fault lines.
  static Report Check(const std::string& table_path, const std::vector<std::string>& indexes);

  // The single checks, on an open table.
  static void CheckTable(DbfTable& table, Report& report);
  static void CheckIndex(DbfTable& table, const std::string& index, Report& report);
};

}  // namespace kelvane
