#pragma once
// Small tables for tests: made from field definitions and rows, read back as texts.

#include <map>
#include <string>
#include <vector>

#include "data/catalogue.h"
#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "platform/filenames.h"

namespace kelvane {

using Row = std::map<std::string, std::string>;

// A table of the given field definitions with the rows given by field name (texts as the
// program writes them).
inline void MakeTable(const std::string& path, const std::vector<std::string>& defs,
                      const std::vector<Row>& rows) {
  std::vector<DbfFieldDef> fields;
  for (const std::string& d : defs) fields.push_back(*ParseFieldDef(d));
  DbfBuilder::Create(path, DbfKind::Clipper, fields);
  TableDataSet ds;
  ds.SetDatabaseName(DirName(path));
  ds.SetTableName(BaseName(path));
  ds.Open();
  for (const Row& row : rows) {
    ds.Append();
    for (const auto& [name, value] : row) {
      TableField& f = ds.FieldByName(name);
      if (f.Kind() == FieldKind::kMemo) {
        ds.MemoSave(name, value.data(), value.size());
      } else {
        f.SetAsString(value);
      }
    }
    ds.Post();
  }
  ds.Close();
}

// The table's field definitions, in file order.
inline std::vector<std::string> Layout(const std::string& path) {
  DbfTable t;
  t.Open(ResolvePath(path), true, false);
  std::vector<std::string> out;
  for (const DbfField& f : t.Fields()) {
    out.push_back(FieldDefText(f.name, f.type, f.length, f.decimals));
  }
  return out;
}

// Every live record, each as field name -> trimmed text (memo fields as their text).
inline std::vector<Row> Rows(const std::string& path) {
  TableDataSet ds;
  ds.SetDatabaseName(DirName(path));
  ds.SetTableName(BaseName(path));
  ds.Open();
  std::vector<Row> out;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    Row row;
    for (int i = 0; i < ds.FieldCount(); ++i) {
      TableField& f = ds.Fields(i);
      std::string text = f.AsString();
      while (!text.empty() && text.back() == ' ') text.pop_back();
      while (!text.empty() && text.front() == ' ') text.erase(0, 1);
      row[f.FieldName()] = text;
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace kelvane
