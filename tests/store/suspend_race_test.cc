// Terminals resuming and suspending their tables at the same time, while two other programs
// append and rewrite SUSPEND records of other tables under the Clipper locks: no sale line is
// lost or doubled, every table's value is the sum of its lines, and of two terminals racing for
// one table exactly one gets it. Afterwards the files read correctly in an independent DBF
// reader (python3-dbf / dbfread, when installed).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "platform/currency.h"
#include "support/run_command.h"
#include "table_fixture.h"

namespace kelvane {
namespace {

constexpr int kTerminals = 16;
constexpr int kLines = 20;
constexpr auto kRunTime = std::chrono::seconds(3);
constexpr int kMinRounds = 3;  // RESUME + SUSPEND rounds of each terminal, however long they take

// Another program on the same SUSPEND file: appends lines of its own table under the header
// lock and rewrites them under their record locks (Clipper lock offsets), then prints how many
// it appended.
const char* kWriter = R"PY(
import fcntl, os, struct, sys, time
path, name, seconds, limit = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3]), int(sys.argv[4])
BASE = 1000000000
fd = os.open(path, os.O_RDWR)
head = os.pread(fd, 32, 0)
hlen, rlen = struct.unpack('<HH', head[8:12])
fields, off, pos = {}, 1, 32
while True:
    d = os.pread(fd, 32, pos)
    if d[0] == 0x0D: break
    fields[d[:11].split(b'\0')[0].decode()] = (off, d[16])
    off += d[16]; pos += 32
def put(rec, field, text):
    o, n = fields[field]
    rec[o:o+n] = text.ljust(n)[:n] if field in ('NAME', 'CODE') else text.rjust(n)[:n]
def lock(start):
    while True:
        try:
            fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, start); return
        except OSError:
            time.sleep(0.001)
def unlock(start): fcntl.lockf(fd, fcntl.LOCK_UN, 1, start)
mine, end, n = [], time.time() + seconds, 0
while time.time() < end:
    if len(mine) < limit and (n % 3 != 2 or not mine):
        rec = bytearray(b' ' * rlen)
        put(rec, 'NAME', name); put(rec, 'ID', b'9000'); put(rec, 'CODE', str(len(mine)).encode())
        put(rec, 'QTY', b'1.0000'); put(rec, 'PRICE', b'1.0000')
        lock(BASE)
        count = (os.fstat(fd).st_size - hlen) // rlen
        os.pwrite(fd, bytes(rec) + b'\x1a', hlen + count * rlen)
        os.pwrite(fd, struct.pack('<I', count + 1), 4)
        unlock(BASE)
        mine.append(count + 1)
    else:
        r = mine[n % len(mine)]
        lock(BASE + r)
        rec = bytearray(os.pread(fd, rlen, hlen + (r - 1) * rlen))
        o, l = fields['NAME']
        if rec[o:o+l].rstrip() != name: sys.exit('record %d is no longer mine' % r)
        put(rec, 'PRICE', ('%.4f' % (1 + n % 7)).encode())
        os.pwrite(fd, bytes(rec), hlen + (r - 1) * rlen)
        unlock(BASE + r)
    n += 1
    time.sleep(0.002)
print(len(mine))
)PY";

// Reads both files with an independent DBF reader; prints the SUSPEND line count per table.
const char* kReader = R"PY(
import sys, collections
folder = sys.argv[1]
try:
    import dbfread
    susp = [dict(r) for r in dbfread.DBF(folder + '/SUSP_100.DBF', raw=False, char_decode_errors='replace')]
    tables = [dict(r) for r in dbfread.DBF(folder + '/TABLE100.DBF')]
except ImportError:
    import dbf
    susp = [{f: r[f] for f in dbf.field_names(t)} for t in [dbf.Table(folder + '/SUSP_100.DBF').open()] for r in t]
    tables = [{f: r[f] for f in dbf.field_names(t)} for t in [dbf.Table(folder + '/TABLE100.DBF').open()] for r in t]
count = collections.Counter(r['NAME'].strip() for r in susp if r['NAME'].strip())
for t in tables:
    print('%s %d %.2f' % (t['NAME'].strip(), count[t['NAME'].strip()], float(t['VALUE'])))
)PY";

// Line k of generation g of terminal i: a price that changes with all three, 12.5 % off.
Row RaceLine(int i, int g, int k) {
  char price[32];
  std::snprintf(price, sizeof price, "%d.%02d", 1 + (i + k) % 9, (g * 7 + k * 13) % 100);
  return {{"NAME", "R" + std::to_string(i)},
          {"ID", std::to_string(100 + i)},
          {"CODE", std::to_string(g) + "-" + std::to_string(k)},
          {"QTY", std::to_string(1 + k % 3)},
          {"PRICE", price},
          {"DISCOUNT", "12.5"}};
}

std::string SaleLineOf(const Row& values) {
  std::vector<std::string> defs = Required("tSuspend");
  std::string line;
  for (size_t i = 0; i < 11; ++i) {  // up to DISCOUNT
    std::string name = defs[i].substr(0, defs[i].find(';'));
    if (i > 0) line += S;
    if (values.count(name)) line += values.at(name);
  }
  return line;
}

// The table value a generation should leave: each line rounded to four decimals, the sum to
// the two of the VALUE field.
std::string GenerationValue(int i, int g) {
  Currency total;
  for (int k = 0; k < kLines; ++k) {
    Row r = RaceLine(i, g, k);
    Currency gross = Currency::Parse(r["QTY"]) * Currency::Parse(r["PRICE"]);
    total += gross * Currency::Parse("0.875");
  }
  Currency cents = Currency::FromRaw((total.raw() + 50) / 100 * 100);
  return cents.ToString();
}

class SuspendRaceTest : public TableServiceTest {};

TEST_F(SuspendRaceTest, TerminalsAndOtherProgramsNeverLoseOrDoubleALine) {
  std::vector<Row> tables;
  for (int i = 0; i < kTerminals; ++i) {
    tables.push_back({{"ID", std::to_string(100 + i)}, {"NAME", "R" + std::to_string(i)}});
  }
  tables.push_back({{"ID", "200"}, {"NAME", "RACE"}});
  Tables(tables);
  ASSERT_TRUE(EndsOk(Ask(TableCmd({"INIT"}))));  // the store is loaded (and its file packed)

  std::string script = dir_ / "writer.py";
  std::ofstream(script) << kWriter;
  const double seconds = std::chrono::duration<double>(kRunTime).count();
  int writer_status[2] = {-1, -1};
  std::string writer_output[2];
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      writer_status[w] =
          RunCommand("python3 " + script + " " + (dir_ / "SUSP_100.DBF") + " P" +
                         std::to_string(w + 1) + " " + std::to_string(seconds) + " 300 2>&1",
                     &writer_output[w]);
    });
  }

  std::mutex mutex;
  std::vector<std::string> problems;
  std::vector<int> generation(kTerminals, -1);
  std::vector<std::thread> terminals;
  const auto end = std::chrono::steady_clock::now() + kRunTime;
  for (int i = 0; i < kTerminals; ++i) {
    terminals.emplace_back([&, i] {
      const std::string name = "R" + std::to_string(i);
      const std::string address = "127.0.1." + std::to_string(i + 1);
      auto problem = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        problems.push_back(name + ": " + what);
      };
      for (int g = 0; g < kMinRounds || std::chrono::steady_clock::now() < end; ++g) {
        Lines resumed =
            AskFrom(main_->RequestPort(), address,
                    {TableCmd({"RESUME", name, "0", std::to_string(i)}), "FIELDS=CODE"});
        Lines expected = {"DATA", "CODE;C;16;0"};
        for (int k = 0; g > 0 && k < kLines; ++k) expected.push_back(RaceLine(i, g - 1, k)["CODE"]);
        expected.push_back(S + "DATA");
        expected.push_back("RESUME" + S + S + (g > 0 ? "g" + std::to_string(g - 1) : ""));
        if (!EndsOk(resumed) || Lines(resumed.begin(), resumed.end() - 1) != expected) {
          problem("resume of generation " + std::to_string(g) + ": " +
                  (resumed.empty() ? "" : resumed.back()));
          return;
        }
        std::vector<std::string> request{TableCmd({"SUSPEND", name, "g" + std::to_string(g), "0"})};
        for (int k = 0; k < kLines; ++k) request.push_back(SaleLineOf(RaceLine(i, g, k)));
        Lines reply = AskFrom(main_->RequestPort(), address, request);
        if (!EndsOk(reply)) {
          problem("suspend: " + (reply.empty() ? "" : reply.back()));
          return;
        }
        generation[i] = g;
      }
    });
  }
  for (std::thread& t : terminals) t.join();
  std::vector<int> appended;
  for (int w = 0; w < 2; ++w) {
    writers[w].join();
    EXPECT_EQ(writer_status[w], 0) << writer_output[w];
    appended.push_back(std::atoi(writer_output[w].c_str()));
  }
  EXPECT_EQ(problems, Lines{});

  // Every line in the file exactly once: each terminal's last sale, each program's records.
  std::map<std::string, Lines> codes;
  for (const Row& r : Rows(dir_ / "SUSP_100.DBF")) {
    if (!r.at("NAME").empty()) codes[r.at("NAME")].push_back(r.at("CODE"));
  }
  for (int i = 0; i < kTerminals; ++i) {
    ASSERT_EQ(generation[i] + 1 >= kMinRounds, true) << "terminal " << i;
    Lines expected;
    for (int k = 0; k < kLines; ++k) expected.push_back(RaceLine(i, generation[i], k)["CODE"]);
    EXPECT_EQ(codes["R" + std::to_string(i)], expected);
  }
  for (int w = 0; w < 2; ++w) {
    Lines expected;
    for (int k = 0; k < appended[w]; ++k) expected.push_back(std::to_string(k));
    EXPECT_GT(appended[w], 0);
    EXPECT_EQ(codes[w == 0 ? "P1" : "P2"], expected);
  }
  std::vector<Row> rows = Rows(dir_ / "TABLE100.DBF");
  for (int i = 0; i < kTerminals; ++i) {
    EXPECT_EQ(rows[i].at("STAT") + " " + rows[i].at("VALUE"),
              "U " + GenerationValue(i, generation[i]))
        << rows[i].at("NAME");
  }

  // Two terminals racing for one table: exactly one takes it.
  for (int round = 0; round < 5; ++round) {
    std::atomic<int> won{0}, refused{0};
    std::vector<std::thread> racers;
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
      racers.emplace_back([&, address] {
        Lines reply =
            AskFrom(main_->RequestPort(), address, {TableCmd({"RESUME", "RACE", "0", address})});
        if (EndsOk(reply)) ++won;
        if (reply == Lines{StatLine("TABLE_Resume - \"RACE\" locking failed.")}) ++refused;
      });
    }
    for (std::thread& t : racers) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    ASSERT_TRUE(EndsOk(Ask(TableCmd({"UNLOCK", "RACE", "0"}))));
  }

  // The files as an independent reader sees them.
  std::string reader = dir_ / "reader.py";
  std::ofstream(reader) << kReader;
  std::string output;
  int status = RunCommand("/usr/bin/python3 " + reader + " " + dir_.path() + " 2>&1", &output);
  if (output.find("No module named") != std::string::npos) {
    std::printf("note: no python3 DBF reader (python3-dbf, python3-dbfread) installed\n");
    return;
  }
  ASSERT_EQ(status, 0) << output;
  // The reader hands numbers over as floats ("187.0" or "187"), so both sides print two decimals.
  std::string expected;
  for (int i = 0; i < kTerminals; ++i) {
    char value[32];
    std::snprintf(value, sizeof value, "%.2f", std::stod(GenerationValue(i, generation[i])));
    expected += "R" + std::to_string(i) + " 20 " + value + "\n";
  }
  EXPECT_EQ(output.substr(0, expected.size()), expected);
}

}  // namespace
}  // namespace kelvane
