// Structure upgrade: a 200,000-record suspended-sales table (the 74 fields of its catalogue
// entry but the last) is rebuilt by the structure check, which appends the missing field and
// carries every record across. Prints the carry-over rate. A second run makes one field change
// its type as well (C -> N), so the values go through the converting path.
//
//   bench_restructure [folder] [records]   (default: a fresh folder under /tmp; ~40 MB per table)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "data/catalogue.h"
#include "data/structure_check.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/tabledataset.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

void MakeOldTable(const std::string& path, uint32_t records, bool retype_qty) {
  const CatalogueEntry* e = FindCatalogueEntry("tSuspend");
  std::vector<DbfFieldDef> defs;
  for (size_t i = 0; i + 1 < e->required.size(); ++i) {
    DbfFieldDef d = *ParseFieldDef(e->required[i]);
    if (retype_qty && d.name == "DEPT") d = {"DEPT", 'C', 3, 0};
    defs.push_back(d);
  }
  std::string file = DbfBuilder::Create(path, DbfKind::Clipper, defs);
  DbfTable t;
  t.Open(file, false, true);
  for (uint32_t i = 1; i <= records; ++i) {
    t.BlankRecord();
    t.SetRaw(*t.FindField("NAME"), "TABLE " + std::to_string(i % 40));
    t.SetNumber(*t.FindField("ID"), i % 9990);
    t.SetRaw(*t.FindField("CODE"), std::to_string(100000 + i));
    t.SetRaw(*t.FindField("DESCR"), "Item number " + std::to_string(i));
    t.SetNumber(*t.FindField("QTY"), (i % 7) + 1);
    t.SetNumber(*t.FindField("PRICE"), (i % 1000) * 0.05);
    t.SetRaw(*t.FindField("DEPT"), std::to_string(i % 100));
    t.AppendRecord();
  }
}

void Run(const std::string& dir, uint32_t records, bool retype) {
  std::string name = retype ? "SUSP_101.DBF" : "SUSP_100.DBF";
  MakeOldTable(dir + "/" + name, records, retype);
  TableStructureCheck check;
  TableDataSet ds;
  ds.SetDatabaseName(dir);
  ds.SetTableName(name);
  auto start = Clock::now();
  bool rebuilt = check.CheckTableStructure(ds, "tSuspend");
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-44s %8u records  %7.3f s  %10.0f records/s%s\n",
              retype ? "rebuild, one field added, one C->N retyped" : "rebuild, one field added",
              records, s, records / s, rebuilt ? "" : "  (NOT REBUILT)");
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool own = argc < 2;
  if (own) {
    char templ[] = "/tmp/kvbench-XXXXXX";
    dir = ::mkdtemp(templ);
  } else {
    dir = argv[1];
  }
  uint32_t records = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 200000;
  Run(dir, records, false);
  Run(dir, records, true);
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
