// NTX index figures: building a 16-character key over 1,000,000 records (with the share of the
// time spent sorting the keys), exact seeks on that index, and appends to a table with 8 index
// files open under ClipLock (the PLU table's shape), with and without AutoFlush. Prints one
// figure per line.
//
//   bench_ntx [folder]   (default: a fresh folder under /tmp, removed at the end; a folder
//                         given is kept, so the files two builds wrote can be compared;
//                         about 450 MB of files)
//   bench_ntx folder appends [n]   only the appends without AutoFlush (n, default 20000) to
//                         the table and indexes a run left in folder, for strace and perf

#include <time.h>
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

// Processor time of the process (user + system): steadier than wall time on a shared machine.
double Cpu() {
  timespec ts;
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string PluCode(uint32_t i) {
  // Item numbers as the back office writes them: right-aligned in 16 characters, spread so the
  // keys arrive in no particular order, one per record.
  uint32_t x = (i * 2654435761u) % 100000000u;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%16s", (std::to_string(x % 1000) + std::to_string(i)).c_str());
  return buf;
}

// The PLU table's shape (PLU__<n>.DBF): the fields its 8 indexes name, with their widths, and
// prices; 152-byte records.
std::vector<DbfFieldDef> PluFields() {
  return {{"PLU_NUM", 'C', 16, 0},    {"CAPTION", 'C', 50, 0},   {"STOKCODE", 'C', 16, 0},
          {"PSTATUS", 'C', 2, 0},     {"UPDATEFLAG", 'C', 1, 0}, {"RNDMID", 'C', 10, 0},
          {"LASTCHANGE", 'C', 16, 0}, {"PB1", 'N', 9, 3},        {"PB2", 'N', 9, 3},
          {"COST", 'N', 11, 4},       {"COUNTDOWN", 'L', 1, 0},  {"QSALEP_YES", 'N', 10, 3}};
}

void FillPlu(DbfTable& t, uint32_t i) {
  uint32_t mix = i * 1103515245u + 12345u;
  t.BlankRecord();
  t.SetRaw(t.Field(0), PluCode(i));
  t.SetRaw(t.Field(1),
           "Item " + std::to_string(mix % 99991) + " of range " + std::to_string(i % 300));
  t.SetRaw(t.Field(2), "S" + std::to_string(i % 20000));
  t.SetRaw(t.Field(3), i % 5 == 0 ? "D" : "A");
  t.SetRaw(t.Field(4), i % 7 == 0 ? "Y" : " ");
  t.SetRaw(t.Field(5), std::to_string(mix % 1000000000));
  char stamp[24];
  std::snprintf(stamp, sizeof stamp, "2026%04u%08u", 1000 + i / 100000, i);
  t.SetRaw(t.Field(6), stamp);
  t.SetNumber(t.Field(7), (i % 2000) * 0.05);
  t.SetNumber(t.Field(9), (i % 1000) * 0.01);
  t.SetLogical(t.Field(10), i % 11 == 0);
}

std::string IndexFile(const std::string& dir, int k) {
  return dir + "/PLU" + std::to_string(k) + ".NTX";
}

// Appends n records to PLUBIG.DBF with its 8 index files open, shared, ClipLock.
void TimeAppends(const std::string& dir, bool auto_flush, uint32_t n) {
  DbfTable t;
  t.Open(dir + "/PLUBIG.DBF", true, true);
  t.SetLockProtocol(LockProtocol::ClipLock);
  for (int k = 0; k < 8; ++k) t.AddIndex(NtxIndex::Open(t, IndexFile(dir, k)));
  t.SetAutoFlush(auto_flush);
  const uint32_t from = t.RecordCount() + 1;
  auto start = Clock::now();
  double cpu = Cpu();
  for (uint32_t i = 0; i < n; ++i) {
    FillPlu(t, from + i);
    t.AppendRecord();
  }
  double wall = Seconds(start);
  std::printf(
      "appends, 8 indexes, %u records, ClipLock, AutoFlush %-3s: %8.0f records/s, cpu %.1f "
      "us/record\n",
      from - 1, auto_flush ? "on" : "off", n / wall, 1e6 * (Cpu() - cpu) / n);
  t.Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[2]) == "appends") {
    TimeAppends(argv[1], false, argc > 3 ? static_cast<uint32_t>(std::stoul(argv[3])) : 20000);
    return 0;
  }
  const bool keep = argc > 1;
  std::string dir = keep ? argv[1] : "/tmp/kv-bench-ntx-" + std::to_string(::getpid());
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

  // The PLU table's 8 indexes; the first is built and timed on its own.
  const char* keys[8] = {"PadR(LTrim(Upper(plu_num)),16)",
                         "Upper(caption)",
                         "stokcode",
                         "Descend(updateflag)",
                         "Upper(plu_num)+pstatus",
                         "PadL(AllTrim(Upper(plu_num)),16)",
                         "rndmid",
                         "lastchange"};
  auto index_file = [&](int k) { return IndexFile(dir, k); };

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
    double cpu = Cpu();
    auto ix = NtxIndex::Create(t, index_file(0), keys[0], false, false);
    double total = Seconds(start);
    double sort = std::chrono::duration<double>(write_start - read_end).count();
    double read = std::chrono::duration<double>(read_end - start).count();
    std::printf("build of %s, %u records: %8.3f s, cpu %.3f s (read+keys %.3f s, sort %.3f s)\n",
                keys[0], kRecords, total, Cpu() - cpu, read, sort);

    std::mt19937 rng(3);
    for (LockProtocol protocol : {LockProtocol::Default, LockProtocol::ClipLock}) {
      t.SetLockProtocol(protocol);
      auto s = Clock::now();
      double cpu = Cpu();
      uint32_t found = 0;
      for (int i = 0; i < kSeeks; ++i) {
        std::string code = PluCode(1 + rng() % kRecords);
        found += ix->Seek(code.substr(code.find_first_not_of(' '))) != 0;
      }
      double wall = Seconds(s);
      std::printf("exact seeks, shared, %-8s: %8.0f seeks/s, cpu %.2f us/seek (%u of %d found)\n",
                  protocol == LockProtocol::ClipLock ? "ClipLock" : "Default", kSeeks / wall,
                  1e6 * (Cpu() - cpu) / kSeeks, found, kSeeks);
    }
    t.SetStatusCallback(nullptr);
    auto others = Clock::now();
    for (int k = 1; k < 8; ++k) NtxIndex::Create(t, index_file(k), keys[k], false, false);
    std::printf("build of the other 7 indexes:       %8.3f s\n", Seconds(others));
  }

  // Appends to the 1,000,000-record table with its 8 index files open, shared, ClipLock.
  TimeAppends(dir, false, 20000);
  TimeAppends(dir, true, 300);
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
