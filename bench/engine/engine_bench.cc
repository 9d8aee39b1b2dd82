// Table engine baselines: a sequential scan of a 1,000,000-record table with and without the
// read-ahead buffer, appends in shared mode with ClipLock on a 20-field table, and record
// rewrites with a record lock around each. Prints one figure per line.
//
//   bench_engine [folder]   (default: a fresh folder under /tmp; the table is ~150 MB)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"

using namespace kelvane;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A 20-field layout like the terminals' sales tables: 150 bytes a record.
std::vector<DbfFieldDef> TwentyFields() {
  std::vector<DbfFieldDef> f;
  for (int i = 0; i < 8; ++i) f.push_back({"TEXT" + std::to_string(i), 'C', 10, 0});
  for (int i = 0; i < 8; ++i) f.push_back({"NUM" + std::to_string(i), 'N', 8, 2});
  f.push_back({"DAY", 'D', 8, 0});
  f.push_back({"FLAG", 'L', 1, 0});
  f.push_back({"CODE", 'C', 6, 0});
  f.push_back({"QTY", 'N', 7, 0});
  return f;
}

void Fill(DbfTable& t, int i) {
  t.BlankRecord();
  t.SetRaw(t.Field(0), "ITEM" + std::to_string(i));
  t.SetNumber(t.Field(8), i * 0.25);
  t.SetNumber(t.Field(19), i % 1000);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp/kv-bench-engine-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const uint32_t kScanRecords = 1000000;
  const int kAppends = 20000, kRewrites = 20000;

  // Building the scan table (exclusive appends).
  std::string big = DbfBuilder::Create(dir + "/SCAN.DBF", DbfKind::Clipper, TwentyFields());
  {
    DbfTable t;
    t.Open(big, false, true);
    auto start = Clock::now();
    for (uint32_t i = 1; i <= kScanRecords; ++i) {
      Fill(t, static_cast<int>(i));
      t.AppendRecord();
    }
    std::printf("exclusive appends, 20 fields:        %10.0f records/s\n",
                kScanRecords / Seconds(start));
  }
  for (bool read_ahead : {true, false}) {
    DbfTable t;
    t.Open(big, true, false);
    t.SetReadAhead(read_ahead);
    const DbfField& qty = t.FieldOf("QTY");
    double sum = 0;
    auto start = Clock::now();
    for (t.ReadRecord(DbfTable::Move::First); !t.Eof(); t.ReadRecord(DbfTable::Move::Next)) {
      sum += t.GetNumber(qty);
    }
    std::printf("sequential scan of %u, %s: %10.0f records/s (sum %.0f)\n", kScanRecords,
                read_ahead ? "read-ahead on " : "read-ahead off", kScanRecords / Seconds(start),
                sum);
  }
  std::filesystem::remove(big);

  std::string small = DbfBuilder::Create(dir + "/SALES.DBF", DbfKind::Clipper, TwentyFields());
  {
    DbfTable t;
    t.Open(small, true, true);
    t.SetLockProtocol(LockProtocol::ClipLock);
    auto start = Clock::now();
    for (int i = 1; i <= kAppends; ++i) {
      Fill(t, i);
      t.AppendRecord();
    }
    std::printf("shared appends, ClipLock, 20 fields: %10.0f records/s\n",
                kAppends / Seconds(start));

    const DbfField& num = t.FieldOf("NUM0");
    start = Clock::now();
    for (int i = 0; i < kRewrites; ++i) {
      uint32_t r = static_cast<uint32_t>(i % kAppends) + 1;
      t.ReadRecord(static_cast<int64_t>(r));
      if (!t.LockRecord(r)) return 1;
      t.SetNumber(num, i);
      t.WriteRecord(r);
      t.Unlock();
    }
    std::printf("record rewrites under a record lock: %10.0f records/s\n",
                kRewrites / Seconds(start));
  }
  std::filesystem::remove_all(dir);
  return 0;
}
