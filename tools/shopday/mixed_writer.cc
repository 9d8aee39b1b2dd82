// The second program: a process of its own on the table engine that behaves as a terminal
// program working in the shared folder. It opens the tables shared with the Clipper locks, one
// operation at a time, and appends and rewrites summary sections, sale lines (POSLINE, with a
// transaction number from the counters table) and the suspended lines of its own restaurant
// table, keeping every index file of those tables current. What it finished is written to shared
// memory, where the checks read it while the process is paused between operations.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>

#include "dbf/serverlock.h"
#include "dbf/tabledataset.h"
#include "shop.h"
#include "store/store_names.h"

namespace kelvane::shopday {

WriterShared* g_writer = nullptr;

inline constexpr int kMaxSections = 256;
inline constexpr int kMaxNumbers = 1 << 18;
inline constexpr int kMaxLines = 8;

struct WriterShared {
  int ctl[2];        // parent -> writer: 'R' run, 'P' pause, 'S' stop
  int ack[2];        // writer -> parent: 'p' paused
  int sections = 0;  // sections in use: 0..3 rewritten ("9" W1..W4), the others appended ("8")
  Money acked[kMaxSections][kFamilies];
  Money maybe[kMaxSections][kFamilies];
  int numbers = 0;
  int64_t number[kMaxNumbers];
  int lost_numbers = 0;
  int poslines = 0;  // sale lines P1..Pn acknowledged
  int rewrites = 0;
  bool table_certain = true;
  int table_lines = 0;
  char table_tags[kMaxLines][16];
  Money table_value = 0;
  int ops = 0, refused = 0;
};

namespace {

std::string SectionKey(int i) {
  std::string numbr = i < 4 ? "W" + std::to_string(i + 1) : "N" + std::to_string(i);
  return std::string(i < 4 ? "9" : "8") + std::string(5 - numbr.size(), ' ') + numbr;
}

std::vector<std::string> IndexFiles(const std::string& table) {
  std::vector<std::string> files;
  for (const IndexDefinition& d : TableIndexDefinitions(table)) files.push_back(d.file);
  return files;
}

void Prepare(TableDataSet& ds, const std::string& folder, const std::string& table, bool indexes) {
  ds.SetDatabaseName(folder);
  ds.SetTableName(table);
  ds.SetLockProtocol(LockProtocol::ClipLock);
  ds.SetTranslateASCII(true);
  if (indexes) ds.SetIndexFiles(IndexFiles(table));
}

std::string Money4(Money v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld.%04lld", static_cast<long long>(v / 10000),
                static_cast<long long>(v % 10000));
  return buf;
}

class Writer {
 public:
  Writer(const std::string& folder, WriterShared* sh, unsigned seed)
      : d_(folder), sh_(sh), rng_(seed) {}

  void Run() {
    char c = 0;
    if (::read(sh_->ctl[0], &c, 1) != 1 || c != 'R') return;
    for (;;) {
      pollfd p{sh_->ctl[0], POLLIN, 0};
      // The pace of a person at a terminal program, or a command from the driver.
      if (::poll(&p, 1, 5 + static_cast<int>(rng_() % 20)) > 0) {
        if (::read(sh_->ctl[0], &c, 1) != 1 || c == 'S') return;
        if (c == 'P') {
          for (int i = 0; i < 50 && !sh_->table_certain; ++i) Once([&] { SuspendOwnTable(); });
          c = 'p';
          if (::write(sh_->ack[1], &c, 1) != 1) return;
          if (::read(sh_->ctl[0], &c, 1) != 1 || c == 'S') return;
        }
        continue;
      }
      int pick = static_cast<int>(rng_() % 100);
      if (pick < 35) {
        Once([&] { UpdateSection(static_cast<int>(rng_() % 4)); });
      } else if (pick < 42 && sh_->sections < kMaxSections) {
        Once([&] { UpdateSection(std::max(4, sh_->sections)); });
      } else if (pick < 65) {
        Once([&] { SaleLine(); });
      } else if (pick < 75) {
        Once([&] { RewriteSaleLine(); });
      } else {
        Once([&] { SuspendOwnTable(); });
      }
    }
  }

 private:
  template <class F>
  void Once(F f) {
    ++sh_->ops;
    try {
      f();
    } catch (const std::exception&) {
      ++sh_->refused;  // a lock not granted, a table opened exclusively by the server's pack
    }
  }

  // Adds to a section, or appends it: the summary's rule, with both index files kept.
  void UpdateSection(int i) {
    const std::string key = SectionKey(i);
    Money q = 10000 * (1 + static_cast<Money>(rng_() % 3));
    Money dollars = 100 * (100 + static_cast<Money>(rng_() % 5000));
    const Money amounts[kFamilies] = {q, dollars, 0, 0, dollars};
    TableDataSet ds;
    Prepare(ds, d_, "Trsum100.dbf", true);
    ds.SetIndexName("TRNUM100");
    ds.Open();
    bool found = ds.FindKey(key, true);
    bool locked = false;
    if (found) {
      ServerLock(ds);
      locked = true;
      ds.Edit();
    } else {
      ds.Append();
      ds.FieldByName("CATEG").SetAsString(key.substr(0, 1));
      ds.FieldByName("NUMBR").SetAsString(key.substr(1));
      ds.FieldByName("DESCRIP").SetAsString("WRITER " + key.substr(1));
    }
    for (int f = 0; f < kFamilies; ++f) {
      if (amounts[f] == 0) continue;
      for (const char* period : {"YTD", "MTD", "WTD", "YES"}) {
        TableField& field = ds.FieldByName(std::string(kFamilyPrefix[f]) + period);
        Money now = static_cast<Money>(std::llround(field.AsFloat() * 10000)) + amounts[f];
        field.SetAsString(Money4(now));
      }
    }
    // From here the write may land even if something fails.
    for (int f = 0; f < kFamilies; ++f) sh_->maybe[i][f] += amounts[f];
    ds.Post();
    if (locked) ds.UnlockTable();
    ds.Close();
    for (int f = 0; f < kFamilies; ++f) {
      sh_->maybe[i][f] -= amounts[f];
      sh_->acked[i][f] += amounts[f];
    }
    if (i >= sh_->sections) sh_->sections = i + 1;
  }

  // A transaction number under the counter record's lock, then a sale line carrying it.
  void SaleLine() {
    int64_t number;
    {
      TableDataSet nt;
      Prepare(nt, d_, "NEXTRANS.DBF", false);
      nt.Open();
      nt.First();
      ServerLock(nt);
      nt.Edit();
      number = nt.FieldByName("NUMBER").AsInteger() + 1;
      if (number > 999999999) number = 0;
      nt.FieldByName("NUMBER").SetAsInteger(number);
      ++sh_->lost_numbers;
      nt.Post();
      nt.UnlockTable();
      nt.Close();
      --sh_->lost_numbers;
      if (sh_->numbers < kMaxNumbers) sh_->number[sh_->numbers++] = number;
    }
    TableDataSet pl;
    Prepare(pl, d_, "POSLINE.DBF", true);
    pl.Open();
    pl.Append();
    const int n = sh_->poslines + 1;
    pl.FieldByName("CODE").SetAsString("P" + std::to_string(n));
    pl.FieldByName("TRSNUM").SetAsString(std::to_string(number));
    pl.FieldByName("DESC").SetAsString("WRITER SALE");
    pl.FieldByName("QTY").SetAsString("1");
    pl.FieldByName("PRICE").SetAsString("2.5");
    pl.FieldByName("STORENUM").SetAsString(kStore);
    pl.Post();
    pl.Close();
    sh_->poslines = n;
  }

  void RewriteSaleLine() {
    if (sh_->poslines == 0) return;
    std::string code = "P" + std::to_string(1 + rng_() % sh_->poslines);
    TableDataSet pl;
    Prepare(pl, d_, "POSLINE.DBF", true);
    pl.SetIndexName("POSACNUM");
    pl.Open();
    if (!pl.FindKey(code + std::string(16 - code.size(), ' '), true)) return;
    ServerLock(pl);
    pl.Edit();
    pl.FieldByName("PSTATUS").SetAsString("RW");
    pl.FieldByName("LINETOT").SetAsString(std::to_string(rng_() % 100));
    pl.Post();
    pl.UnlockTable();
    pl.Close();
    ++sh_->rewrites;
  }

  bool FindTable(TableDataSet& t) {
    for (t.First(); !t.Eof(); t.Next()) {
      std::string name = t.FieldByName("NAME").AsString();
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name == kWriterTable) return true;
    }
    return false;
  }

  // The terminal program's suspend of its own table: take it, free its old lines, append the
  // new ones, give the table back with their value.
  void SuspendOwnTable() {
    sh_->table_certain = false;
    TableDataSet t;
    Prepare(t, d_, "TABLE100.DBF", false);
    t.Open();
    if (!FindTable(t)) throw std::runtime_error("no table " + kWriterTable);
    ServerLock(t);
    t.Edit();
    t.FieldByName("STAT").SetAsString("B");
    t.FieldByName("TERMINAL").SetAsString("MW1");
    t.Post();
    t.UnlockTable();
    t.Close();

    TableDataSet s;
    Prepare(s, d_, "SUSP_100.DBF", false);
    s.SetTranslateASCII(false);
    s.Open();
    for (s.First(); !s.Eof(); s.Next()) {
      std::string name = s.FieldByName("NAME").AsString();
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name != kWriterTable) continue;
      ServerLock(s);
      s.Edit();
      s.FieldByName("NAME").SetAsString("");
      s.Post();
      s.UnlockTable();
    }
    int count = static_cast<int>(rng_() % kMaxLines);
    Money value = 0;
    for (int i = 0; i < count; ++i) {
      int cents = 10 * (10 + static_cast<int>(rng_() % 90));
      int qty = 1 + static_cast<int>(rng_() % 3);
      std::string tag = "M" + std::to_string(++line_seq_);
      s.Append();
      s.FieldByName("NAME").SetAsString(kWriterTable);
      s.FieldByName("ID").SetAsInteger(kWriterTableId);
      s.FieldByName("DESCR").SetAsString(tag);
      s.FieldByName("QTY").SetAsInteger(qty);
      s.FieldByName("PRICE").SetAsString(Money4(cents * 100LL));
      s.Post();
      std::snprintf(sh_->table_tags[i], sizeof sh_->table_tags[i], "%s", tag.c_str());
      value += static_cast<Money>(qty) * cents * 100;
    }
    s.Close();

    t.Open();
    if (!FindTable(t)) throw std::runtime_error("no table " + kWriterTable);
    ServerLock(t);
    t.Edit();
    t.FieldByName("STAT").SetAsString(value != 0 ? "U" : " ");
    t.FieldByName("TERMINAL").SetAsString("");
    t.FieldByName("VALUE").SetAsString(Money4(value));
    t.Post();
    t.UnlockTable();
    t.Close();
    sh_->table_lines = count;
    sh_->table_value = value;
    sh_->table_certain = true;
  }

  std::string d_;
  WriterShared* sh_;
  std::mt19937 rng_;
  int line_seq_ = 0;
};

}  // namespace

WriterShared* CreateWriterShared() {
  void* mem = ::mmap(nullptr, sizeof(WriterShared), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  auto* sh = new (mem) WriterShared();
  if (::pipe2(sh->ctl, O_CLOEXEC) != 0 || ::pipe2(sh->ack, O_CLOEXEC) != 0) return nullptr;
  return sh;
}

// Forked before the simulator starts any thread.
pid_t StartMixedWriter(Shop& shop, WriterShared* sh) {
  pid_t pid = ::fork();
  if (pid == 0) {
    Writer(shop.data, sh, shop.opt.seed * 31u + 7u).Run();
    ::_exit(0);
  }
  return pid;
}

void PauseWriter(WriterShared* sh) {
  char c = 'P';
  if (::write(sh->ctl[1], &c, 1) == 1) (void)::read(sh->ack[0], &c, 1);
}

void ResumeWriter(WriterShared* sh) {
  char c = 'R';
  (void)::write(sh->ctl[1], &c, 1);
}

void StopWriter(WriterShared* sh, pid_t pid) {
  char c = 'S';
  (void)::write(sh->ctl[1], &c, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void WriterExpectations(WriterShared* sh, Shop& shop, std::vector<int64_t>* numbers,
                        int* lost_numbers, std::map<std::string, SectionSums>* sections,
                        TableState* table, std::set<std::string>* poslines, std::string* summary) {
  numbers->assign(sh->number, sh->number + sh->numbers);
  *lost_numbers = sh->lost_numbers;
  for (int i = 0; i < sh->sections; ++i) {
    SectionSums& s = (*sections)[SectionKey(i)];
    for (int f = 0; f < kFamilies; ++f) {
      s.acked[f] = sh->acked[i][f];
      s.maybe[f] = sh->maybe[i][f];
    }
  }
  table->certain = sh->table_certain;
  table->lines.clear();
  for (int i = 0; i < sh->table_lines; ++i) table->lines.insert(sh->table_tags[i]);
  table->value = sh->table_value;
  for (int i = 1; i <= sh->poslines; ++i) poslines->insert("P" + std::to_string(i));
  *summary = "second program: " + std::to_string(sh->ops) + " operations, " +
             std::to_string(sh->refused) + " refused, " + std::to_string(sh->sections) +
             " sections, " + std::to_string(sh->poslines) + " sale lines, " +
             std::to_string(sh->rewrites) + " rewrites";
  (void)shop;
}

}  // namespace kelvane::shopday
