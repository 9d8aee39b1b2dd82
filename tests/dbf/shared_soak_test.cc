// A randomized run of two or three server processes on one table with two indexes and a memo
// file: appends, rewrites, deletes, counter increments on anybody's records and memo edits, each
// through its own short-lived dataset as the server works, and now and then a SafePack from the
// first process. Afterwards every acknowledged write is there exactly once, the check of table
// and indexes is clean, and the independent readers (python3-dbf, dbfread, Perl XBase::Index)
// read the same table and index order as the engine.
//
// The run lasts KELVANE_SOAK_SECONDS seconds (default 2); bench/engine/shared-soak runs it for
// longer.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbf/dbcheck.h"
#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/peer.h"
#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "dbf/testutil.h"
#include "platform/errors.h"
#include "platform/strutil.h"
#include "support/run_command.h"

namespace kelvane {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Peer;
using testing::TempDir;

const std::string kTestDir = std::string(KELVANE_TEST_SOURCE_DIR) + "/dbf";

// What one process knows about a record it appended.
struct Own {
  bool alive = true;
  int64_t qty = 0;
  std::string note;
  std::string other_note;  // a memo edit whose Post failed may or may not show: this text
  bool note_unsure = false;
};

struct Log {
  std::map<std::string, Own> own;
  std::map<std::string, int64_t> hits;  // increments this process made, by ID
  int ops = 0, failed = 0, packs = 0, packs_done = 0;
  std::string fault;  // what the process found wrong while it ran
};

void Point(TableDataSet& ds, const std::string& dir) {
  ds.SetDatabaseName(dir);
  ds.SetTableName("SHARED");
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.OpenIndexes("SHID.NTX;SHQTY.NTX", "SHID");
}

class QuietReporter : public SafePackReporter {
 public:
  void SafePackFailed(const std::string&, const std::string&) override {}
};

// One server process: random operations until the deadline.
class Worker {
 public:
  Worker(std::string dir, int number, bool packs)
      : dir_(std::move(dir)), number_(number), packs_(packs), rng_(Seed() + number) {}

  static uint32_t Seed() {
    static const uint32_t seed = [] {
      const char* s = std::getenv("KELVANE_SOAK_SEED");
      return s != nullptr ? static_cast<uint32_t>(std::atoi(s)) : std::random_device()();
    }();
    return seed;
  }

  void Run(Clock::time_point deadline) {
    while (Clock::now() < deadline && log_.fault.empty()) {
      ++log_.ops;
      int pick = static_cast<int>(rng_() % 100);
      try {
        if (packs_ && pick < 3) {
          Pack();
          continue;
        }
        TableDataSet ds;
        Point(ds, dir_);
        try {
          ds.Open();
        } catch (const std::system_error&) {  // the table is being packed
          ++log_.failed;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (pick < 40 || log_.own.empty()) {
          Append(ds);
        } else if (pick < 60) {
          Hit(ds);
        } else {
          Change(ds, pick);
        }
        ds.Close();
      } catch (const EKVSServer&) {
        ++log_.failed;  // a record lock that did not come: nothing written
      } catch (const ETableError& e) {
        log_.fault = std::string("unexpected: ") + e.what();
      }
    }
  }

  void Save(const std::string& path) const {
    std::ofstream out(path);
    for (const auto& [id, o] : log_.own) {
      out << "O|" << id << "|" << o.alive << "|" << o.qty << "|" << o.note_unsure << "|" << o.note
          << "|" << o.other_note << "\n";
    }
    for (const auto& [id, n] : log_.hits) out << "H|" << id << "|" << n << "\n";
    out << "S|" << log_.ops << "|" << log_.failed << "|" << log_.packs << "|" << log_.packs_done
        << "\n";
    out << "F|" << log_.fault << "\n";
  }

 private:
  std::string Note() {
    if (rng_() % 5 == 0) return "";
    size_t length = 1 + rng_() % 1400;  // up to three blocks: some edits fit in place
    std::string text(length, ' ');
    for (char& c : text) c = static_cast<char>('a' + rng_() % 26);
    return text;
  }
  int64_t Qty() { return static_cast<int64_t>(rng_() % 200001) - 100000; }

  void Append(TableDataSet& ds) {
    std::string id = "w" + std::to_string(number_) + "-" + std::to_string(next_++);
    Own o{true, Qty(), Note(), "", false};
    ds.Append();
    ds.FieldByName("ID").SetAsString(id);
    ds.FieldByName("OWNER").SetAsInteger(number_);
    ds.FieldByName("QTY").SetAsInteger(o.qty);
    if (!o.note.empty()) ds.FieldByName("NOTE").SetAsString(o.note);
    try {
      ds.Post();
    } catch (const ETableError&) {
      ds.Cancel();
      ++log_.failed;
      return;
    }
    log_.own[id] = o;
  }

  // An increment of HITS on any record, the way the server's counters are kept.
  void Hit(TableDataSet& ds) {
    uint32_t count = ds.Table().RecordCount();
    if (count == 0) return;
    ds.GoTo(1 + static_cast<uint32_t>(rng_() % count));
    ServerLock(ds);
    ds.Edit();
    std::string id = ds.FieldByName("ID").AsString();
    TableField& hits = ds.FieldByName("HITS");
    hits.SetAsInteger(hits.AsInteger() + 1);
    try {
      ds.Post();
    } catch (const ETableError&) {
      ds.Cancel();
      ds.UnlockTable();
      ++log_.failed;
      return;
    }
    ds.UnlockTable();
    ++log_.hits[id];
  }

  // A rewrite, a memo edit or a delete of one of this process's own live records.
  void Change(TableDataSet& ds, int pick) {
    std::vector<std::string> live;
    for (const auto& [id, o] : log_.own) {
      if (o.alive) live.push_back(id);
    }
    if (live.empty()) return;
    const std::string& id = live[rng_() % live.size()];
    Own& o = log_.own[id];
    if (!ds.FindKey(id) || ds.FieldByName("ID").AsString() != id) {
      // Where the index led and where the record is: a stale index after a pack shows as a
      // record number beyond the table or a record of another ID.
      std::string led = ds.Eof() ? "nowhere" : "record " + std::to_string(ds.RecNo());
      std::string where;
      DbfTable t;
      t.Open(dir_ + "/SHARED.DBF", true, false);
      for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
        t.ReadRecord(int64_t{r});
        if (Trim(t.GetDisplay(t.FieldOf("ID"))) == id) where += " " + std::to_string(r);
      }
      log_.fault = "own record " + id + " not found through the index (it led to " + led +
                   "; the table of " + std::to_string(t.RecordCount()) + " records has it at" +
                   where + ")";
      return;
    }
    ServerLock(ds);
    if (pick >= 90) {
      try {
        ds.Delete();
      } catch (const ETableError&) {
        ds.UnlockTable();
        ++log_.failed;
        return;
      }
      ds.UnlockTable();
      o.alive = false;
      return;
    }
    ds.Edit();
    int64_t qty = o.qty;
    std::string note = o.note;
    if (pick < 75) {
      qty = Qty();
      ds.FieldByName("QTY").SetAsInteger(qty);
    } else {
      note = Note();
      ds.FieldByName("NOTE").SetAsString(note);
    }
    try {
      ds.Post();
    } catch (const ETableError&) {
      ds.Cancel();
      ds.UnlockTable();
      ++log_.failed;
      if (note != o.note) {  // the memo text may already be in its old blocks
        o.other_note = note;
        o.note_unsure = true;
      }
      return;
    }
    ds.UnlockTable();
    o.qty = qty;
    o.note = note;
    o.note_unsure = false;
  }

  // The other processes have the table open most of the time: the pack tries again at once a
  // number of times to meet a moment when none has.
  void Pack() {
    ++log_.packs;
    TableDataSet ds;
    Point(ds, dir_);
    QuietReporter quiet;
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (SafePack(ds, &quiet)) {
        ++log_.packs_done;
        return;
      }
      std::this_thread::yield();
    }
  }

  std::string dir_;
  int number_;
  bool packs_;
  std::mt19937 rng_;
  int next_ = 1;
  Log log_;
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> parts;
  std::stringstream in(line);
  std::string part;
  while (std::getline(in, part, '|')) parts.push_back(part);
  if (!line.empty() && line.back() == '|') parts.push_back("");
  return parts;
}

Log Load(const std::string& path) {
  Log log;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto p = Split(line);
    if (p[0] == "O" && p.size() == 7) {
      log.own[p[1]] = Own{p[2] == "1", std::stoll(p[3]), p[5], p[6], p[4] == "1"};
    } else if (p[0] == "H" && p.size() == 3) {
      log.hits[p[1]] = std::stoll(p[2]);
    } else if (p[0] == "S" && p.size() == 5) {
      log.ops = std::stoi(p[1]);
      log.failed = std::stoi(p[2]);
      log.packs = std::stoi(p[3]);
      log.packs_done = std::stoi(p[4]);
    } else if (p[0] == "F") {
      log.fault = line.substr(2);
    }
  }
  return log;
}

struct Row {
  uint32_t record;
  bool deleted;
  std::string id;
  int64_t owner, qty, hits;
  std::string note;
};

std::vector<Row> ReadRows(const std::string& path) {
  DbfTable t;
  t.Open(path, true, false);
  std::vector<Row> rows;
  for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
    t.ReadRecord(int64_t{r});
    rows.push_back({r, t.Deleted(), t.GetDisplay(t.FieldOf("ID")),
                    static_cast<int64_t>(t.GetNumber(t.FieldOf("OWNER"))),
                    static_cast<int64_t>(t.GetNumber(t.FieldOf("QTY"))),
                    static_cast<int64_t>(t.GetNumber(t.FieldOf("HITS"))),
                    t.GetMemo(t.FieldOf("NOTE"))});
  }
  return rows;
}

// The rows as compat_check.py dumps them for each reader: live records, then deleted ones.
std::string DumpOf(const std::vector<Row>& rows) {
  std::string lines;
  for (bool deleted : {false, true}) {
    for (const Row& r : rows) {
      if (r.deleted != deleted) continue;
      lines += std::string(deleted ? "D|" : "L|") + r.id + "|" + std::to_string(r.owner) + "|" +
               std::to_string(r.qty) + "|" + std::to_string(r.hits) + "|" + r.note + "\n";
    }
  }
  return "reader dbfread\n" + lines + "reader dbf\n" + lines;
}

// "key|record" per entry in index order, as ntx_walk.pl prints it (keys only for C keys).
std::string EngineWalk(DbfTable& t, const std::string& name, bool with_keys) {
  auto ix = NtxIndex::Open(t, name);
  std::string out;
  for (uint32_t r = ix->First(); r != 0; r = ix->Next()) {
    std::string key = ix->CurrentKey();
    key.erase(key.find_last_not_of(' ') + 1);
    out += (with_keys ? key : "") + "|" + std::to_string(r) + "\n";
  }
  return out;
}

std::string RecordsOnly(const std::string& lines) {
  std::string out;
  std::stringstream in(lines);
  std::string line;
  while (std::getline(in, line)) out += line.substr(line.rfind('|')) + "\n";
  return out;
}

class SharedSoakTest : public ::testing::TestWithParam<int> {};

TEST_P(SharedSoakTest, EveryAcknowledgedWriteIsThereOnceAndEveryReaderAgrees) {
  const int processes = GetParam();
  const char* env = std::getenv("KELVANE_SOAK_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 2;
  TempDir dir;
  std::string path = DbfBuilder::Create(dir / "SHARED.DBF", DbfKind::Clipper,
                                        {{"ID", 'C', 10, 0},
                                         {"OWNER", 'N', 1, 0},
                                         {"QTY", 'N', 8, 0},
                                         {"HITS", 'N', 6, 0},
                                         {"NOTE", 'M', 10, 0}});
  {
    TableDataSet ds;
    ds.SetDatabaseName(dir.path());
    ds.SetTableName("SHARED");
    ds.Open();
    ds.CreateIndex("SHID.NTX", "", false, true, "", "ID");
    ds.CreateIndex("SHQTY.NTX", "", false, true, "", "QTY");
  }
  RecordProperty("seed", static_cast<int>(Worker::Seed()));

  std::vector<std::unique_ptr<Peer>> peers;
  for (int n = 0; n < processes; ++n) {
    std::string log_path = dir / ("worker" + std::to_string(n) + ".log");
    std::string folder = dir.path();
    peers.push_back(std::make_unique<Peer>(std::vector<std::function<int()>>{[=] {
      Worker worker(folder, n, n == 0);
      worker.Run(Clock::now() + std::chrono::seconds(seconds));
      worker.Save(log_path);
      return 0;
    }}));
  }
  for (auto& p : peers) p->Start();
  std::vector<Log> logs;
  for (int n = 0; n < processes; ++n) {
    ASSERT_EQ(peers[n]->Result(), 0) << "process " << n << " did not finish";
    logs.push_back(Load(dir / ("worker" + std::to_string(n) + ".log")));
    EXPECT_EQ(logs[n].fault, "") << "process " << n;
    std::printf("process %d: %d operations, %d refused, %d of %d packs done\n", n, logs[n].ops,
                logs[n].failed, logs[n].packs_done, logs[n].packs);
  }
  std::printf("seed %u\n", Worker::Seed());

  std::vector<Row> rows = ReadRows(path);
  std::map<std::string, std::vector<const Row*>> by_id;
  for (const Row& r : rows) by_id[r.id].push_back(&r);
  std::map<std::string, int64_t> hits;
  for (const Log& log : logs) {
    for (const auto& [id, n] : log.hits) hits[id] += n;
  }
  int checked = 0;
  for (const Log& log : logs) {
    for (const auto& [id, o] : log.own) {
      SCOPED_TRACE(id);
      const auto& found = by_id[id];
      if (!o.alive) {  // gone with a pack, or there once as a deleted record
        ASSERT_LE(found.size(), 1u);
        if (!found.empty()) {
          EXPECT_TRUE(found[0]->deleted);
        }
        continue;
      }
      ASSERT_EQ(found.size(), 1u);
      const Row& r = *found[0];
      EXPECT_FALSE(r.deleted);
      EXPECT_EQ(r.qty, o.qty);
      if (!(o.note_unsure && r.note == o.other_note)) {
        EXPECT_EQ(r.note, o.note);
      }
      EXPECT_EQ(r.hits, hits[id]);
      ++checked;
    }
  }
  for (const auto& [id, found] : by_id) {
    if (id.empty()) continue;  // the blank record SafePack leaves in an emptied table
    bool known = false;
    for (const Log& log : logs) known = known || log.own.count(id) > 0;
    EXPECT_TRUE(known) << "a record nobody acknowledged: " << id;
  }
  EXPECT_GT(checked, 0);

  DbCheck::Report report = DbCheck::Check(path, {"SHID", "SHQTY"});
  EXPECT_TRUE(report.Sound()) << report.Text();

  std::string out;
  const std::string python = "/usr/bin/python3 '" + kTestDir + "/compat_check.py' ";
  if (RunCommand(python + "probe", nullptr) == 0) {
    ASSERT_EQ(RunCommand(python + "dump '" + path + "' 2>&1", &out), 0) << out;
    EXPECT_EQ(out, DumpOf(rows));
  } else {
    std::printf("python3-dbf / dbfread missing: the table was not read with them\n");
  }
  const std::string perl = "/usr/bin/perl '" + kTestDir + "/ntx_walk.pl' ";
  if (RunCommand(perl + "probe", nullptr) == 0) {
    DbfTable t;
    t.Open(path, true, false);
    for (auto [name, type] : {std::pair{"SHID", "C"}, std::pair{"SHQTY", "N"}}) {
      SCOPED_TRACE(name);
      out.clear();
      ASSERT_EQ(
          RunCommand(perl + type + " '" + (dir / (std::string(name) + ".NTX")) + "' 2>&1", &out), 0)
          << out;
      bool keys = std::string(type) == "C";
      EXPECT_EQ(keys ? out : RecordsOnly(out), EngineWalk(t, name, keys));
    }
  } else {
    std::printf("Perl XBase::Index missing: the indexes were not walked with it\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Processes, SharedSoakTest, ::testing::Values(2, 3));

}  // namespace
}  // namespace kelvane
