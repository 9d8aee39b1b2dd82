// NTX index figures: building a 16-character key over 1,000,000 records (with the share of the
// time spent sorting the keys), exact seeks on that index, and appends to a table with 8 index
// files open under ClipLock (the PLU table's shape), with and without AutoFlush. Prints one
// figure per line.
//
//   bench_ntx [folder]   (default: a fresh folder under /tmp; about 100 MB of files)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string PluCode(uint32_t i) {
  // 16 characters, spread so the keys arrive in no particular order.
  uint32_t x = (i * 2654435761u) % 100000000u;
  char buf[24];
  std::snprintf(buf, sizeof buf, "P%08u%07u", x, i);
  return buf;
}

// A PLU-like table: code, description, group, department, prices, stock, dates and flags.
std::vector<DbfFieldDef> PluFields() {
  return {{"PLU_NUM", 'C', 16, 0}, {"DESC", 'C', 30, 0},    {"GROUP", 'C', 4, 0},
          {"DEPT", 'N', 4, 0},     {"PRICE1", 'N', 10, 2},  {"PRICE2", 'N', 10, 2},
          {"COST", 'N', 10, 2},    {"STOCK", 'N', 10, 2},   {"CHANGED", 'D', 8, 0},
          {"SUPPLIER", 'C', 8, 0}, {"BARCODE", 'C', 14, 0}, {"ACTIVE", 'L', 1, 0}};
}

void FillPlu(DbfTable& t, uint32_t i) {
  t.BlankRecord();
  t.SetRaw(t.Field(0), PluCode(i));
  t.SetRaw(t.Field(1), "Item " + std::to_string(i));
  t.SetRaw(t.Field(2), std::to_string(i % 97));
  t.SetNumber(t.Field(3), i % 50);
  t.SetNumber(t.Field(4), (i % 1000) * 0.05);
  t.SetNumber(t.Field(7), i % 313);
  t.SetJulian(t.Field(8), 2459000 + i % 400);
  t.SetRaw(t.Field(9), "S" + std::to_string(i % 41));
  t.SetRaw(t.Field(10), std::to_string(9300000000000ull + i));
  t.SetLogical(t.Field(11), i % 7 != 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/kv-bench-ntx-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const uint32_t kRecords = 1000000;
  const int kSeeks = 200000;

  std::string big = DbfBuilder::Create(dir + "/PLUBIG.DBF", DbfKind::Clipper, PluFields());
  {
    DbfTable t;
    t.Open(big, false, true);
    for (uint32_t i = 1; i <= kRecords; ++i) {
      FillPlu(t, i);
      t.AppendRecord();
    }
  }

  // A plain read of the table through the read-ahead buffer, for scale.
  {
    DbfTable t;
    t.Open(big, true, false);
    t.SetReadAhead(true);
    auto start = Clock::now();
    size_t touched = 0;
    for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
      touched += static_cast<unsigned char>(t.RecordBuffer()[1]);
    }
    std::printf("sequential read of %u records:      %8.3f s (%zu)\n", kRecords, Seconds(start),
                touched % 10);
  }

  // Build: the status callback marks the end of the read and the start of the tree, so the
  // time between them is the sort.
  {
    DbfTable t;
    t.Open(big, true, true);
    Clock::time_point read_end, write_start;
    int phase = 0;
    t.SetStatusCallback([&](int a, int b, int) {
      if (a == 0 && phase == 0) {
        read_end = Clock::now();
        phase = 1;
      } else if (a == -1 && b == 2) {
        write_start = Clock::now();
      }
    });
    auto start = Clock::now();
    auto ix = NtxIndex::Create(t, dir + "/PLUNUM.NTX", "PLU_NUM", false, false);
    double total = Seconds(start);
    double sort = std::chrono::duration<double>(write_start - read_end).count();
    double read = std::chrono::duration<double>(read_end - start).count();
    std::printf(
        "build, 16-char key, %u records:    %8.3f s (read+keys %.3f s, sort %.3f s = %.0f%%)\n",
        kRecords, total, read, sort, 100 * sort / total);

    std::mt19937 rng(3);
    for (LockProtocol protocol : {LockProtocol::Default, LockProtocol::ClipLock}) {
      t.SetLockProtocol(protocol);
      auto s = Clock::now();
      uint32_t found = 0;
      for (int i = 0; i < kSeeks; ++i) {
        found += ix->Seek(PluCode(1 + rng() % kRecords)) != 0;
      }
      std::printf("exact seeks, shared, %-8s:          %8.0f seeks/s (%u found)\n",
                  protocol == LockProtocol::ClipLock ? "ClipLock" : "Default", kSeeks / Seconds(s),
                  found);
    }
  }
  std::filesystem::remove(big);
  std::filesystem::remove(dir + "/PLUNUM.NTX");

  // Appends with 8 index files open, ClipLock.
  const char* keys[8] = {"PLU_NUM", "Upper(DESC)",    "GROUP+PLU_NUM",         "DEPT",
                         "BARCODE", "SUPPLIER+GROUP", "DTOS(CHANGED)+PLU_NUM", "STOCK"};
  for (bool auto_flush : {false, true}) {
    std::string plu = DbfBuilder::Create(dir + "/PLU100.DBF", DbfKind::Clipper, PluFields());
    DbfTable t;
    t.Open(plu, true, true);
    t.SetLockProtocol(LockProtocol::ClipLock);
    // A table that already holds 10,000 items, as a shop's does.
    for (uint32_t i = 1; i <= 10000; ++i) {
      FillPlu(t, i);
      t.AppendRecord();
    }
    for (int k = 0; k < 8; ++k) {
      t.AddIndex(
          NtxIndex::Create(t, dir + "/PLU" + std::to_string(k) + ".NTX", keys[k], false, false));
    }
    t.SetAutoFlush(auto_flush);
    const uint32_t n = auto_flush ? 1000 : 20000;
    auto start = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      FillPlu(t, 10001 + i);
      t.AppendRecord();
    }
    std::printf("appends, 8 indexes, ClipLock, AutoFlush %-3s: %8.0f records/s\n",
                auto_flush ? "on" : "off", n / Seconds(start));
    t.Close();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
