// Sixteen terminals add sales to fifty sections of the transaction summary while another program
// adds to the same sections directly in the file under the Clipper record lock: no addition is
// lost, and the index keeps one entry per section.

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "dbf/indexcheck.h"
#include "support/child.h"
#include "trsum_fixture.h"

namespace kelvane {
namespace {

constexpr int kTerminals = 16;
constexpr int kSections = 50;
constexpr double kSeconds = 2.0;

// The other program: rewrites whole records of category 3 in place, each under the lock of its
// record at the Clipper offset, adding 1000 to the quantity and 0.01 to the dollar counters.
// Prints "<record> <additions>" per record when its time is up.
constexpr const char* kWriter = R"(import fcntl, os, random, sys, time
from decimal import Decimal
path, seconds = sys.argv[1], float(sys.argv[2])
fd = os.open(path, os.O_RDWR)
hdr = os.pread(fd, 32, 0)
count = int.from_bytes(hdr[4:8], 'little')
hlen = int.from_bytes(hdr[8:10], 'little')
rlen = int.from_bytes(hdr[10:12], 'little')
fields, off, pos = {}, 1, 32
while True:
    d = os.pread(fd, 32, pos)
    if d[0] == 0x0D:
        break
    fields[d[:11].split(b'\0')[0].decode()] = (off, d[16], d[17])
    off, pos = off + d[16], pos + 32
categ = fields['CATEG'][0]
recs = [r for r in range(1, count + 1)
        if os.pread(fd, rlen, hlen + (r - 1) * rlen)[categ:categ + 1] == b'3']
adds = dict((r, 0) for r in recs)
def add(rec, name, amount):
    o, l, d = fields[name]
    text = rec[o:o + l].decode().strip()
    value = (Decimal(text) if text else Decimal(0)) + amount
    new = ('%.*f' % (d, value)).rjust(l).encode()
    assert len(new) == l
    return rec[:o] + new + rec[o + l:]
end = time.monotonic() + seconds
while time.monotonic() < end:
    r = random.choice(recs)
    while True:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 1000000000 + r, os.SEEK_SET)
            break
        except OSError:
            time.sleep(0.0005)
    at = hlen + (r - 1) * rlen
    rec = os.pread(fd, rlen, at)
    for p in ('YTD', 'MTD', 'WTD', 'YES'):
        rec = add(rec, 'Q' + p, Decimal(1000))
        rec = add(rec, 'D' + p, Decimal('0.01'))
    os.pwrite(fd, rec, at)
    fcntl.lockf(fd, fcntl.LOCK_UN, 1, 1000000000 + r, os.SEEK_SET)
    adds[r] += 1
for r in recs:
    print(r, adds[r])
sys.stdout.flush()
)";

TEST_F(TrsumTest, TerminalsAndAnotherProgramLoseNoAddition) {
  // The sections are made through the server: appended and indexed.
  Lines block = {"TRSUM" + S + "100" + S + "MANY", "DATA"};
  for (int n = 1; n <= kSections; ++n) block.push_back("3" + S + std::to_string(n) + S + "S");
  block.push_back(S + "DATA");
  ASSERT_EQ(AskLines(block), Lines{kOK});

  // Record number -> section number, as the other program will name them.
  std::map<uint32_t, int> section_of;
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir_.path());
    ds.SetTableName("Trsum100.dbf");
    ds.Open();
    for (ds.First(); !ds.Eof(); ds.Next()) {
      if (ds.FieldByName("CATEG").AsString() == "3") {
        section_of[ds.RecNo()] = std::stoi(std::string(Trim(ds.FieldByName("NUMBR").AsString())));
      }
    }
    ds.Close();
  }
  ASSERT_EQ(section_of.size(), static_cast<size_t>(kSections));

  const std::string script = dir_ / "writer.py";
  std::ofstream(script) << kWriter;
  Child writer = Spawn({"/usr/bin/python3", script, TrsumPath(), std::to_string(kSeconds)});
  ASSERT_GT(writer.pid, 0);

  std::vector<std::atomic<int64_t>> terminal_adds(kSections + 1);
  std::atomic<int> failures{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds + 0.3);
  std::vector<std::thread> terminals;
  for (int t = 0; t < kTerminals; ++t) {
    terminals.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      while (std::chrono::steady_clock::now() < until) {
        int n = static_cast<int>(random() % kSections) + 1;
        Lines reply = AskOne("TRSUM" + S + "100" + S + "ONE" + S + "3" + S + std::to_string(n) + S +
                             S + "1" + S + "0.0001");
        if (reply == Lines{kOK}) {
          ++terminal_adds[n];
        } else {
          ++failures;  // not applied: the record stayed locked
        }
      }
    });
  }
  for (std::thread& t : terminals) t.join();
  std::string out = ReadLines(writer.out, kSections, 30000);
  ::close(writer.out);
  ASSERT_EQ(Wait(writer.pid), 0) << out;

  std::map<int, int64_t> writer_adds;
  std::istringstream lines(out);
  for (uint32_t record; lines >> record;) lines >> writer_adds[section_of.at(record)];
  ASSERT_EQ(writer_adds.size(), static_cast<size_t>(kSections)) << out;

  int64_t total_terminal = 0, total_writer = 0;
  for (int n = 1; n <= kSections; ++n) {
    int64_t mine = terminal_adds[n], theirs = writer_adds[n];
    total_terminal += mine;
    total_writer += theirs;
    std::string numbr = std::to_string(n);
    for (const std::string& period : kPeriods) {
      EXPECT_EQ(Currency::Parse(Raw("3", numbr, "Q" + period)),
                Currency::FromRaw((mine + 1000 * theirs) * Currency::kScale))
          << "section " << n << " Q" << period;
      EXPECT_EQ(Currency::Parse(Raw("3", numbr, "D" + period)),
                Currency::FromRaw(mine + 100 * theirs))
          << "section " << n << " D" << period;
    }
  }
  EXPECT_GT(total_terminal, 0);
  EXPECT_GT(total_writer, 0);
  std::printf("terminal additions %lld, other program %lld, refused %d\n",
              static_cast<long long>(total_terminal), static_cast<long long>(total_writer),
              failures.load());

  // One index entry per section, in key order, and the index agrees with the table.
  TableDataSet ds;
  ds.SetDatabaseName(dir_.path());
  ds.SetTableName("Trsum100.dbf");
  ds.OpenIndexes("TRNUM100.NTX", "TRNUM100");
  ds.Open();
  std::vector<std::string> keys;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    keys.push_back(ds.FieldByName("CATEG").AsString() +
                   std::string(ds.Table().GetRaw(ds.Table().FieldOf("NUMBR"))));
  }
  uint64_t records = ds.RecordCount();
  ds.Close();
  EXPECT_EQ(keys.size(), records);
  EXPECT_EQ(keys.size(), static_cast<size_t>(7 + kSections));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  EXPECT_TRUE(CheckAndRebuildIndexes(TrsumPath(), {dir_ / "TRNUM100.NTX"}).empty());
}

}  // namespace
}  // namespace kelvane
