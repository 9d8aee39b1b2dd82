// Dataset layer against the engine: a filtered walk over 1,000,000 records through TableDataSet
// (filter "ID < 9990", and a C-field equality) next to the raw DbfTable scan that evaluates the
// same filter itself, and Locate on 100,000 records by the index route and by the scan route.
//
//   bench_dataset [folder]   (default: a fresh folder under /tmp; the big table is ~30 MB)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/expr.h"
#include "dbf/table_record_source.h"
#include "dbf/tabledataset.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string MakeTable(const std::string& dir, const std::string& name, uint32_t records) {
  std::string path = DbfBuilder::Create(
      dir + "/" + name, DbfKind::Clipper,
      {{"ID", 'N', 5, 0}, {"NAME", 'C', 12, 0}, {"CODE", 'C', 6, 0}, {"QTY", 'N', 8, 2}});
  DbfTable t;
  t.Open(path, false, true);
  for (uint32_t i = 1; i <= records; ++i) {
    t.BlankRecord();
    t.SetNumber(t.Field(0), i % 10000);
    t.SetRaw(t.Field(1), "NAME" + std::to_string(i));
    t.SetRaw(t.Field(2), i % 50 == 0 ? "ABC" : "XYZ");
    t.SetNumber(t.Field(3), i * 0.25);
    t.AppendRecord();
  }
  return path;
}

// The engine alone: read-ahead scan, the filter evaluated on each record.
void RawScan(const std::string& path, const char* filter, uint32_t records, bool read_ahead) {
  DbfTable t;
  t.Open(path, true, false);
  TableRecordSource source(t);
  t.ReadRecord(1);
  ExprEvaluator e = ExprEvaluator::CompileFilter(filter, &source);
  t.SetReadAhead(read_ahead);
  auto start = Clock::now();
  uint64_t hits = 0;
  for (uint32_t n = 1; n <= records; ++n) {
    t.ReadRecord(n);
    if (!t.Deleted() && e.EvaluateFilter()) ++hits;
  }
  double s = Seconds(start);
  std::printf("raw scan (%s), filter %-14s %8.2f M records/s  (%llu hits)\n",
              read_ahead ? "read-ahead" : "pread each", filter, records / s / 1e6,
              static_cast<unsigned long long>(hits));
}

void DatasetScan(const std::string& dir, const std::string& table, const char* filter,
                 uint32_t records) {
  TableDataSet ds;
  ds.SetDatabaseName(dir);
  ds.SetTableName(table);
  ds.SetFilter(filter);
  ds.SetFiltered(true);
  auto start = Clock::now();
  ds.Open();  // builds the filter bitmap
  double open_s = Seconds(start);
  auto walk_start = Clock::now();
  uint64_t hits = 0;
  TableField& qty = ds.FieldByName("QTY");
  double sum = 0;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    sum += qty.AsFloat();
    ++hits;
  }
  double walk_s = Seconds(walk_start);
  std::printf(
      "dataset, filter %-14s open+bitmap %8.2f M records/s, walk %6.2f M visible/s, "
      "overall %6.2f M records/s  (%llu hits)\n",
      filter, records / open_s / 1e6, hits / walk_s / 1e6, records / Seconds(start) / 1e6,
      static_cast<unsigned long long>(hits));
}

void Locates(const std::string& dir, const std::string& table, bool with_index) {
  TableDataSet ds;
  ds.SetDatabaseName(dir);
  ds.SetTableName(table);
  if (with_index) ds.OpenIndexes("LOCNAME.NTX", "");
  ds.Open();
  const int kLocates = with_index ? 2000 : 50;
  auto start = Clock::now();
  int found = 0;
  for (int i = 0; i < kLocates; ++i) {
    // Spread over the table, most of them in its second half.
    std::string value = "NAME" + std::to_string(100000 - (i * 37) % 50000);
    found += ds.Locate("NAME", value) ? 1 : 0;
  }
  double s = Seconds(start);
  std::printf("Locate on 100,000 records, %s route: %8.1f us each  (%d/%d found)\n",
              with_index ? "index" : "scan ", s / kLocates * 1e6, found, kLocates);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/kv-bench-dataset-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const uint32_t kRecords = 1000000;
  std::string big = MakeTable(dir, "BIG.DBF", kRecords);
  for (const char* filter : {"ID < 9990", "CODE = 'ABC'"}) {
    RawScan(big, filter, kRecords, true);
    RawScan(big, filter, kRecords, false);
    DatasetScan(dir, "BIG.DBF", filter, kRecords);
  }

  MakeTable(dir, "LOC.DBF", 100000);
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir);
    ds.SetTableName("LOC.DBF");
    ds.Open();
    ds.CreateIndex("LOCNAME.NTX", "", false, true, "", "NAME");
  }
  Locates(dir, "LOC.DBF", true);
  Locates(dir, "LOC.DBF", false);
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
