// Stock reindex of a group whose stock table holds 200,000 items, and the application of a stock
// update file of 10,000 records.
//
//   1. first load: the stock log is created and, as no index exists yet, the nine stock indexes
//      are built (the stock reindex);
//   2. the stock reindex on its own (pack of the stock table and the log, 7 + 2 indexes), as a
//      REINDEX runs it;
//   3. an update file of 10,000 records (6,000 changed items, 3,000 new ones, 1,000 deletions;
//      every fourth record with a memo) applied with the seven indexes kept current.
//
//   bench_stock [folder] [items] [updates]   (defaults: a fresh folder under /tmp, 200000, 10000)

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "data/srvdm.h"
#include "data/stock/tdstock.h"
#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<DbfFieldDef> kStockFields = {
    {"STOKCODE", 'C', 16, 0}, {"STKDESCR", 'C', 40, 0},   {"SUP_CODE", 'C', 10, 0},
    {"STKGROUP", 'C', 10, 0}, {"SUPSTOKCOD", 'C', 16, 0}, {"ONHAND", 'N', 11, 3},
    {"COST", 'N', 12, 4},     {"LASTREC", 'D', 8, 0},     {"NOTES", 'M', 10, 0}};

// A stock code of item i: unique, in no particular order.
std::string Code(uint32_t i) { return "S" + std::to_string((i * 2654435761u) % 100000000u); }

void FillItem(DbfTable& t, uint32_t i, uint32_t mix) {
  t.SetRaw(*t.FindField("STOKCODE"), Code(i));
  t.SetRaw(*t.FindField("STKDESCR"),
           "Item " + std::to_string(mix % 99991) + " of range " + std::to_string(i % 300));
  t.SetRaw(*t.FindField("SUP_CODE"), "SUP" + std::to_string(i % 40));
  t.SetRaw(*t.FindField("STKGROUP"), "G" + std::to_string(i % 60));
  t.SetRaw(*t.FindField("SUPSTOKCOD"), "X" + std::to_string(mix % 1000000));
  t.SetNumber(*t.FindField("ONHAND"), (mix % 5000) * 0.5);
  t.SetNumber(*t.FindField("COST"), (i % 2000) * 0.05);
  t.SetRaw(*t.FindField("LASTREC"), "2026121" + std::to_string(i % 10));
}

void MakeStockTable(const std::string& dir, uint32_t items) {
  std::string file = DbfBuilder::Create(dir + "/STOCK12_.DBF", DbfKind::Clipper, kStockFields);
  DbfTable t;
  t.Open(file, false, true);
  uint32_t mix = 12345;
  for (uint32_t i = 1; i <= items; ++i) {
    mix = mix * 1103515245u + 12345u;
    t.BlankRecord();
    FillItem(t, i, mix);
    if (i % 10 == 0) t.SetMemo(*t.FindField("NOTES"), "Kept cool; order by the case of 12");
    t.AppendRecord();
  }
  t.Close();
}

// Changes to the first 60% of the records, new items for 30%, deletions for 10%.
void MakeUpdateFile(const std::string& dir, uint32_t items, uint32_t updates) {
  std::vector<DbfFieldDef> fields = kStockFields;
  std::string file = DbfBuilder::Create(dir + "/STUPD12_.DBF", DbfKind::Clipper, fields);
  DbfTable t;
  t.Open(file, false, true);
  uint32_t mix = 777;
  for (uint32_t r = 0; r < updates; ++r) {
    mix = mix * 1103515245u + 12345u;
    t.BlankRecord();
    uint32_t kind = r % 10;
    if (kind < 6) {
      FillItem(t, 1 + mix % items, mix);  // an existing item
    } else if (kind < 9) {
      FillItem(t, items + 1 + r, mix);  // a new item
    } else {
      t.SetRaw(*t.FindField("STOKCODE"), Code(1 + mix % items));
      t.SetRaw(*t.FindField("STKDESCR"), "!discontinued");
    }
    if (kind < 9 && r % 4 == 0) {
      t.SetMemo(*t.FindField("NOTES"), "Updated " + std::to_string(r) + ": new supplier terms");
    }
    t.AppendRecord();
  }
  t.Close();
}

double CpuNow() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Timing {
  Clock::time_point wall = Clock::now();
  double cpu = CpuNow();
  double Wall() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
  void Print(const char* what) const {
    std::printf("%-52s %8.3f s wall %8.3f s cpu\n", what, Wall(), CpuNow() - cpu);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  uint32_t items = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 200000;
  uint32_t updates = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 10000;
  bool made = dir.empty();
  if (made) {
    char templ[] = "/tmp/kvbench-stock-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  std::filesystem::create_directories(dir);
  MakeStockTable(dir, items);

  int reindexes = 0;
  TRxTx::SetProgressDisplay([&](std::string_view text) {
    if (text.rfind("Reindex Stock", 0) == 0) ++reindexes;
  });
  StatusLog::Instance().SetDataPath(dir);
  TSrvDM dm;
  dm.SetDataPath(dir, dir);
  TDStock stock(dm);
  stock.SetDataPath(dir);

  std::printf("stock items: %u, update records: %u\n", items, updates);
  Timing first;
  TAStock* group = stock.PreloadStock("121");
  first.Print("first load (stock log created, 9 indexes built)");

  Timing reindex;
  std::string error = group != nullptr ? group->ReindexStock(nullptr, true) : "not loaded";
  reindex.Print("stock reindex (pack, 7 + 2 indexes)");

  bool applied = false;
  if (error.empty()) {
    MakeUpdateFile(dir, items, updates);
    Timing apply;
    try {
      applied = group->ApplyStockUpdate();
    } catch (const std::exception& e) {
      error = e.what();
    }
    double wall = apply.Wall();
    apply.Print("stock update applied (7 indexes kept)");
    std::printf("%-52s %8.0f records/s\n", "update rate (wall)", updates / wall);
  }
  // The indexes must still agree with the table.
  std::vector<std::string> indexes = {"STCOD12_", "SDESC12_", "SSUPC12_", "SGRUP12_",
                                      "SGRDE12_", "SSCDE12_", "SSNAM12_"};
  DbCheck::Report report = DbCheck::Check(dir + "/STOCK12_.DBF", indexes);
  if (!error.empty() || !applied || reindexes != 1 || !report.Sound()) {
    std::printf("failed: \"%s\", applied %d, %d stock reindexes at load\n%s\n", error.c_str(),
                applied, reindexes, report.Text().c_str());
  }
  TRxTx::SetProgressDisplay(nullptr);
  StatusLog::Instance().Close();
  if (made) std::filesystem::remove_all(dir);
  return error.empty() && applied && reindexes == 1 && report.Sound() ? 0 : 1;
}
