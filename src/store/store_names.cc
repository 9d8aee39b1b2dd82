/*
 * Turns per-store file names into store numbers and index lists, and back again. A lookup first
 * reduces the caller's path to a bare file name, then compares it with the fixed store templates
 * while ignoring the store part. On a match, the three characters found there are put into the
 * index templates; otherwise the general index table is searched. The template list is built once
 * and never changed, so references and pointers into it stay valid.
 */
#include "store/store_names.h"

#include "data/srvdm.h"
#include "platform/filenames.h"
#include "platform/strutil.h"

namespace kelvane {

std::string StoreFileName(std::string_view template_name, std::string_view store) {
  std::string name(template_name);
  // For "TRSUM100.DBF" the dot is at 8, so characters 5 to 7 are replaced. A stem shorter than
  // three characters is replaced whole, since start stops at 0.
  size_t dot = name.rfind('.');
  size_t end = dot == std::string::npos ? name.size() : dot;
  size_t start = end >= kStoreNumberLength ? end - kStoreNumberLength : 0;
  name.replace(start, end - start, store);
  return name;
}

const std::vector<StoreIndexedTable>& StoreIndexTable() {
  static const std::vector<StoreIndexedTable> kTable = {
      {"TRSUM100.DBF", {{"TRNUM100.NTX", "(categ+numbr)"}, {"TRNAM100.NTX", "UPPER(DESCRIP)"}}},
      {"PLU__100.DBF",
       {{"CAPTN100.NTX", "Upper(caption)"},
        {"PSTCD100.NTX", "stokcode"},
        {"UPDFL100.NTX", "Descend(updateflag)"},
        {"PLNUM100.NTX", "Upper(plu_num)+pstatus"},
        {"PLNML100.NTX", "PadR(LTrim(Upper(plu_num)),16)"},
        {"PLNUL100.NTX", "PadL(AllTrim(Upper(plu_num)),16)"},
        {"RNDID100.NTX", "rndmid"},
        {"PLCHG100.NTX", "lastchange"}}},
      {"PLUSA100.DBF", {{"PLUSA100.NTX", "PLU_NUM+DTOS(TR_DATE)"}}},
  };
  return kTable;
}

namespace {

// The table's file name as a dataset would open it: no folder, ".DBF" added without extension.
std::string PlainTableName(std::string_view table_file) {
  std::string name = BaseName(Trim(table_file));
  if (name.find('.') == std::string::npos) name += ".DBF";
  return name;
}

const StoreIndexedTable* MatchStoreTable(const std::string& name, std::string* store) {
  for (const StoreIndexedTable& t : StoreIndexTable()) {
    // Equal length keeps both substr calls below within the name.
    if (name.size() != t.table.size()) continue;
    // Everything but the store part must match: "PLU__" + three characters + ".DBF".
    size_t at = t.table.rfind('.') - kStoreNumberLength;
    if (!SameText(std::string_view(name).substr(0, at), t.table.substr(0, at)) ||
        !SameText(std::string_view(name).substr(at + kStoreNumberLength),
                  t.table.substr(at + kStoreNumberLength))) {
      continue;
    }
    // Set only on a match and copied in the caller's letter case; StoreOfIndexedTable relies on it
    // staying empty otherwise.
    if (store != nullptr) *store = name.substr(at, kStoreNumberLength);
    return &t;
  }
  return nullptr;
}

}  // namespace

std::string StoreOfIndexedTable(std::string_view table_file) {
  std::string store;
  return MatchStoreTable(PlainTableName(table_file), &store) != nullptr ? store : std::string();
}

std::vector<IndexDefinition> TableIndexDefinitions(std::string_view table_file) {
  std::string name = PlainTableName(table_file);
  std::vector<IndexDefinition> out;
  std::string store;
  // "PLU__205.DBF" yields store "205", so its first index becomes "CAPTN205.NTX".
  if (const StoreIndexedTable* t = MatchStoreTable(name, &store)) {
    for (const StoreIndexedTable::Index& index : t->indexes) {
      out.push_back({StoreFileName(index.file, store), std::string(index.key), ""});
    }
    return out;
  }
  // Reached only when no store template matched; an unknown table leaves the list empty.
  for (const GeneralIndexedTable& t : GeneralIndexTable()) {
    if (!SameText(t.table, name)) continue;
    for (const GeneralIndex& index : t.indexes) {
      out.push_back({std::string(index.file), std::string(index.key), std::string(index.filter)});
    }
    break;
  }
  return out;
}

}  // namespace kelvane
