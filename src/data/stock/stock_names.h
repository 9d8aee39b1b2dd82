#pragma once
// Names of a stock group's files and the index definitions of its tables.
//
// Stock is kept per store group: the first two characters of the store number followed by "_"
// (stores 121 and 129 are both group "12_"). Every file of a group is named from a template that
// carries the group "10_": the three characters before the extension become the group's own
// ("STOCK10_.DBF" is the stock table of group 10_, "STOCK12_.DBF" that of group 12_).
//
// The key expressions are shared with the terminals' own programs and are written exactly as
// their runtime writes them into the NTX header, or both sides would keep rebuilding each other's
// files.

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The group every template name carries.
inline constexpr std::string_view kTemplateGroup = "10_";
// A group id has exactly this many characters.
inline constexpr size_t kGroupLength = 3;

// The group of a store number: its first two characters and "_". Empty for a number shorter than
// two characters.
std::string StockGroupOf(std::string_view store);

// `template_name` with its three characters before the extension (the last three when it has
// none) replaced by `group`.
std::string StockFileName(std::string_view template_name, std::string_view group);

// One table of a group with its indexes, as templates, in the order the stock reindex builds
// them. All are ascending, allow duplicate keys and have no condition.
struct StockIndexedTable {
  std::string_view component;  // the dataset's name and catalogue key
  std::string_view table;      // "STOCK10_.DBF"
  std::string_view order;      // the active order: "STCOD10_"
  struct Index {
    std::string_view file;  // "STCOD10_.NTX"
    std::string_view key;
  };
  std::vector<Index> indexes;
};
// The stock table (its seven indexes) and the stock log (its two).
const std::vector<StockIndexedTable>& StockIndexTable();

// The index file names of a table of the list above, formed for `group`.
std::vector<std::string> StockIndexFiles(const StockIndexedTable& table, std::string_view group);

// The stock table's memo file and the update file with its memo file.
inline constexpr std::string_view kStockMemoTemplate = "STOCK10_.DBT";
std::string StockUpdateFile(std::string_view group);      // "STUPD12_.DBF"
std::string StockUpdateMemoFile(std::string_view group);  // "STUPD12_.DBT"

}  // namespace kelvane
