/*
 * Turns store numbers into group ids and group ids into file names, and holds the table that
 * drives the stock reindex. Loading and reindexing both form their names through StockFileName, so
 * the files built are the ones opened later.
 */
#include "data/stock/stock_names.h"

namespace kelvane {

std::string StockGroupOf(std::string_view store) {
  // Store "121" gives "12_"; "1" gives an empty id, which LoadStock refuses for its length.
  if (store.size() < 2) return std::string();
  return std::string(store.substr(0, 2)) + "_";
}

std::string StockFileName(std::string_view template_name, std::string_view group) {
  std::string name(template_name);
  size_t dot = name.rfind('.');
  size_t end = dot == std::string::npos ? name.size() : dot;
  // With group "12_", "STCOD10_.NTX" has end 8 and start 5 and becomes "STCOD12_.NTX"; a name
  // shorter than three characters before the dot is replaced from its start.
  size_t start = end >= kGroupLength ? end - kGroupLength : 0;
  name.replace(start, end - start, group);
  return name;
}

const std::vector<StockIndexedTable>& StockIndexTable() {
  // Built once, at the first call. TDStock's constructor lists the same index files for opening,
  // so an index added here must be added there too.
  static const std::vector<StockIndexedTable> kTable = {
      {"tStock",
       "STOCK10_.DBF",
       "STCOD10_",
       {{"STCOD10_.NTX", "Upper(stokcode)"},
        {"SDESC10_.NTX", "Upper(stkdescr)"},
        {"SSUPC10_.NTX", "Upper(sup_code)+Upper(stkgroup)+Upper(stokcode)"},
        {"SGRUP10_.NTX", "upper(stkgroup)+upper(stokcode)"},
        {"SGRDE10_.NTX", "upper(stkgroup)+upper(stkdescr)"},
        {"SSCDE10_.NTX", "Upper(supstokcod)"},
        {"SSNAM10_.NTX", "Upper(supstokcod) + Upper(stkdescr)"}}},
      {"tStLog",
       "STLOG10_.DBF",
       "STLOG10_",
       {{"STLOG10_.NTX", "UPPER(STKCODE) + DTOS(TRDATE)"},
        {"STTRN10_.NTX", "DTOS(TRDATE) + UPPER(STKCODE) + UPPER(TRTYPE)"}}},
  };
  return kTable;
}

std::vector<std::string> StockIndexFiles(const StockIndexedTable& table, std::string_view group) {
  std::vector<std::string> files;
  for (const StockIndexedTable::Index& index : table.indexes) {
    files.push_back(StockFileName(index.file, group));
  }
  return files;
}

std::string StockUpdateFile(std::string_view group) {
  return "STUPD" + std::string(group) + ".DBF";
}

std::string StockUpdateMemoFile(std::string_view group) {
  return "STUPD" + std::string(group) + ".DBT";
}

}  // namespace kelvane
