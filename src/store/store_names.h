#pragma once
// Names of a store's files and the index definitions of the tables the terminals search.
//
// Every per-store file is named from a template that carries the store number "100": the three
// characters before the extension become the store's own number ("Trsum100.dbf" is the
// transaction summary of store 100, "Trsum205.dbf" that of store 205). A name without an
// extension has its last three characters replaced. The same rule forms index file names
// ("TRNUM100.NTX") and index names ("PLNML100").
//
// The index definitions are fixed data shared with the terminals' own programs: the key
// expressions must be written exactly as the terminals' runtime writes them into the NTX header,
// or both sides would keep rebuilding each other's files. Any thread may read them.

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The number every template name carries.
inline constexpr std::string_view kTemplateStore = "100";
// A store number has exactly this many characters.
inline constexpr size_t kStoreNumberLength = 3;

// `template_name` with its store part replaced by `store` (see the header comment).
std::string StoreFileName(std::string_view template_name, std::string_view store);

// One NTX index of a table: all are ascending, allow duplicate keys and have no condition unless
// `filter` says otherwise.
struct IndexDefinition {
  std::string file;  // "TRNUM205.NTX"
  std::string key;   // "(categ+numbr)"
  std::string filter;
};

// A store table and its indexes as templates, in the order the store reindex builds them.
struct StoreIndexedTable {
  std::string_view table;  // "TRSUM100.DBF"
  struct Index {
    std::string_view file;  // "TRNUM100.NTX"
    std::string_view key;
  };
  std::vector<Index> indexes;
};
// TRSUM, PLU__ and PLUSA with their indexes. TABLE, SUSPEND, CLERK and the PLU sub-records have
// none.
const std::vector<StoreIndexedTable>& StoreIndexTable();

// The index files (formed for the table's store) and key expressions of a table given by its file
// name, with or without folder and extension, in any letter case: "TRSUM205.DBF" gives TRNUM205
// and TRNAM205, "posline" the general indexes of POSLINE.DBF. Empty for a table without indexes.
// Whoever writes such a table (a remote append, an import) keeps these files current.
std::vector<IndexDefinition> TableIndexDefinitions(std::string_view table_file);

// The store number inside a store table's file name ("PLU__205.DBF" gives "205"), or "" when
// the name is not that of a store table with indexes.
std::string StoreOfIndexedTable(std::string_view table_file);

}  // namespace kelvane
