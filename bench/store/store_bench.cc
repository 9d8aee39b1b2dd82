// Store load and store reindex of a store whose PLU table holds 100,000 items.
//
//   1. first load: the other store tables are created and, as no index exists yet, the store's
//      indexes (TRNUM, TRNAM, the 8 PLU indexes, PLUSA) are built;
//   2. load with every index present and sound (the stores freed, as after a change of data path):
//      the indexes are opened, not rebuilt (checked: no "Reindex Store" progress line);
//   3. the store reindex on its own (pack and all 11 indexes), as a REINDEX runs it.
//
//   bench_store [folder] [items]   (default: a fresh folder under /tmp, 100000 items; ~60 MB)

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "data/catalogue.h"
#include "data/srvdm.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "server/net/rxtx.h"
#include "server/status_log.h"
#include "store/tdstore.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<DbfFieldDef> Fields(std::string_view key) {
  std::vector<DbfFieldDef> defs;
  for (std::string_view d : FindCatalogueEntry(key)->required) defs.push_back(*ParseFieldDef(d));
  for (std::string_view d : CreationFields(key)) defs.push_back(*ParseFieldDef(d));
  return defs;
}

void MakePluTable(const std::string& dir, uint32_t items) {
  std::string file = DbfBuilder::Create(dir + "/PLU__100.DBF", DbfKind::Clipper, Fields("tPLU__"));
  DbfTable t;
  t.Open(file, false, true);
  const DbfField& num = *t.FindField("PLU_NUM");
  const DbfField& caption = *t.FindField("CAPTION");
  const DbfField& stock = *t.FindField("STOKCODE");
  const DbfField& flag = *t.FindField("UPDATEFLAG");
  const DbfField& random = *t.FindField("RNDMID");
  const DbfField& change = *t.FindField("LASTCHANGE");
  const DbfField& price = *t.FindField("PB1");
  uint32_t mix = 12345;
  for (uint32_t i = 1; i <= items; ++i) {
    mix = mix * 1103515245u + 12345u;
    t.BlankRecord();
    // Item numbers as the back office writes them: right-aligned, in no particular order.
    std::string n = std::to_string((mix >> 8) % 10000000);
    t.SetRaw(num, std::string(16 - n.size(), ' ') + n);
    t.SetRaw(caption,
             "Item " + std::to_string(mix % 99991) + " of range " + std::to_string(i % 300));
    t.SetRaw(stock, "S" + std::to_string(i % 20000));
    t.SetRaw(flag, i % 7 == 0 ? "Y" : " ");
    t.SetRaw(random, std::to_string(mix % 1000000000));
    t.SetRaw(change, "2026121" + std::to_string(i % 10) + "1200" + std::to_string(i % 100));
    t.SetNumber(price, (i % 2000) * 0.05);
    t.AppendRecord();
  }
  t.Close();
}

double CpuNow() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Wall-clock and processor seconds of one step.
struct Timing {
  Clock::time_point wall = Clock::now();
  double cpu = CpuNow();
  void Print(const char* what, int reindexes = -1) const {
    std::printf("%-48s %8.3f s wall %8.3f s cpu", what,
                std::chrono::duration<double>(Clock::now() - wall).count(), CpuNow() - cpu);
    if (reindexes >= 0) std::printf("  (%d store reindex)", reindexes);
    std::printf("\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  uint32_t items = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 100000;
  bool made = dir.empty();
  if (made) {
    char templ[] = "/tmp/kvbench-store-XXXXXX";
    dir = ::mkdtemp(templ);
  }
  std::filesystem::create_directories(dir);
  DbfBuilder::Create(dir + "/CLERKGRP.DBF", DbfKind::Clipper, Fields("tClerkGroup"));
  MakePluTable(dir, items);

  int reindexes = 0;
  TRxTx::SetProgressDisplay([&](std::string_view text) {
    if (text.rfind("Reindex Store", 0) == 0) ++reindexes;
  });
  StatusLog::Instance().SetDataPath(dir);
  TSrvDM dm;
  dm.SetDataPath(dir, dir);
  TDStore store(dm);
  store.SetDataPath(dir);

  std::printf("PLU items: %u\n", items);
  Timing first;
  store.PreloadStore("100");
  first.Print("first load (tables created, 11 indexes built)", reindexes);
  int before = reindexes;

  store.FreeStores();
  Timing again;
  store.PreloadStore("100");
  again.Print("load with every index present", reindexes - before);
  int again_reindexes = reindexes - before;

  Timing reindex;
  std::string error = store.ReindexStores(nullptr);
  reindex.Print("store reindex (pack, 11 indexes)");

  std::vector<std::string> loaded;
  store.ListStores(loaded);
  if (!error.empty() || loaded.size() != 1) {
    std::printf("failed: %zu stores loaded, \"%s\"\n", loaded.size(), error.c_str());
  }
  TRxTx::SetProgressDisplay(nullptr);
  StatusLog::Instance().Close();
  if (made) std::filesystem::remove_all(dir);
  return error.empty() && loaded.size() == 1 && again_reindexes == 0 ? 0 : 1;
}
