// Head office during the day (--head-office): PLU update tables "PLUPD100.DBF" with their memo
// files "PLUPD100.DBT", and PLU import files "plu__.pos", dropped into the data folder. Each is
// written under another name and renamed into place once whole (the memo file first), and only
// when the server has taken the previous one. A drop adds new items, changes items of earlier
// drops and deletes one; its values are acknowledged once the server has deleted the file (it
// does so only after a merge that ran through).
//
// The checks: every item of a taken drop holds that drop's values in the PLU table, once; an item
// of a drop still waiting holds its old or its new values; at the end of the day one more drop
// of each kind is taken, every update file is gone and every broadcast connection was told
// "STORE¦100¦PLU_MANY" after it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "data/catalogue.h"
#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "platform/filenames.h"
#include "shop.h"
#include "watch.h"

namespace kelvane::shopday {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Item {
  bool deleted = false;
  std::string caption;
  double cost = 0;
  std::string note;  // empty: not set by this drop
};

struct Drop {
  std::vector<std::pair<std::string, Item>> items;
};

// The head office's books: one lock for the thread that drops and the checks.
struct Books {
  std::mutex mu;
  int batch = 0;
  std::map<std::string, Item> acked;  // by PLU number: the values of the last taken drop
  std::optional<Drop> table, import;  // dropped, not yet taken
  std::vector<std::string> table_items, import_items;  // numbers that are not deleted
  int tables_taken = 0, imports_taken = 0;
  bool orphan_memo = false;  // a memo file without its table, left by a kill between deletes
  bool held = false;         // no drops while the files are checked after a restart
};
Books books;
std::mt19937 ho_rng(7);

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t i = s.find_first_not_of(' ');
  return i == std::string::npos ? "" : s.substr(i);
}

std::string TablePath(const Shop& shop) { return shop.data + "/PLUPD" + kStore + ".DBF"; }
std::string MemoPath(const Shop& shop) { return shop.data + "/PLUPD" + kStore + ".DBT"; }
std::string ImportPath(const Shop& shop) { return shop.data + "/plu__.pos"; }

void Take(std::optional<Drop>& drop, int* taken) {
  for (auto& [num, item] : drop->items) books.acked[num] = item;
  drop.reset();
  ++*taken;
}

// Drops the server has taken become acknowledged (books.mu held).
void NoteTaken(const Shop& shop) {
  if (books.table && !FileExistsCi(TablePath(shop))) Take(books.table, &books.tables_taken);
  if (books.import && !FileExistsCi(ImportPath(shop))) Take(books.import, &books.imports_taken);
}

// Some numbers of earlier drops: changed, or one deleted (books.mu held).
void ChangeEarlier(std::vector<std::string>& pool, Drop& drop, int changes, bool remove, int batch,
                   bool with_note) {
  for (int i = 0; i < changes && !pool.empty(); ++i) {
    const std::string& num = pool[ho_rng() % pool.size()];
    bool taken = false;
    for (const auto& [n, item] : drop.items) taken = taken || n == num;
    if (taken) continue;
    drop.items.push_back(
        {num, Item{false, "CHANGED " + num + " V" + std::to_string(batch),
                   static_cast<double>(ho_rng() % 100000) / 100,
                   with_note ? "note of " + num + " v" + std::to_string(batch) : ""}});
  }
  if (remove && pool.size() > 4) {
    size_t at = ho_rng() % pool.size();
    std::string num = pool[at];
    bool taken = false;
    for (const auto& [n, item] : drop.items) taken = taken || n == num;
    if (!taken) {
      drop.items.push_back({num, Item{true, "!GONE", 0, ""}});
      pool.erase(pool.begin() + static_cast<long>(at));
    }
  }
}

// An update table of `fresh` new items and some changes, dropped when the last one is taken.
bool DropUpdateTable(Shop& shop, int fresh) {
  std::lock_guard l(books.mu);
  NoteTaken(shop);
  if (books.held || books.table || FileExistsCi(TablePath(shop))) return false;
  // A memo file alone is the rest of a taken drop whose deletes were cut short by a kill, or
  // one the server is deleting right now: it is written over only when it was there before.
  if (FileExistsCi(MemoPath(shop)) && !books.orphan_memo) {
    books.orphan_memo = true;
    return false;
  }
  books.orphan_memo = false;
  const int batch = ++books.batch;
  Drop drop;
  for (int i = 0; i < fresh; ++i) {
    char num[40];
    std::snprintf(num, sizeof num, "2%05d%04d", batch, i);
    drop.items.push_back(
        {num, Item{false, "HO ITEM " + std::string(num),
                   static_cast<double>(ho_rng() % 100000) / 100, "note of " + std::string(num)}});
  }
  ChangeEarlier(books.table_items, drop, 4, true, batch, true);

  const std::string temp = shop.opt.work + "/ho/PLUPD" + kStore + ".DBF";
  const std::string temp_memo = shop.opt.work + "/ho/PLUPD" + kStore + ".DBT";
  fs::create_directories(shop.opt.work + "/ho");
  DbfBuilder::Create(temp, DbfKind::Clipper,
                     {*ParseFieldDef("PLU_NUM;C;16;0"), *ParseFieldDef("CAPTION;C;50;0"),
                      *ParseFieldDef("COST;N;11;4"), *ParseFieldDef("NOTES;M;10;0")});
  {
    TableDataSet ds;
    ds.SetDatabaseName(shop.opt.work + "/ho");
    ds.SetTableName(BaseName(temp));
    ds.Open();
    for (const auto& [num, item] : drop.items) {
      ds.Append();
      ds.FieldByName("PLU_NUM").SetAsString(num);
      ds.FieldByName("CAPTION").SetAsString(item.caption);
      ds.FieldByName("COST").SetAsFloat(item.cost);
      if (!item.note.empty()) ds.FieldByName("NOTES").SetAsString(item.note);
      ds.Post();
    }
    ds.Close();
  }
  for (const std::string& f : {temp_memo, temp}) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
  }
  // The memo file first: the server merges a table only when its memo file is there.
  if (::rename(temp_memo.c_str(), MemoPath(shop).c_str()) != 0 ||
      ::rename(temp.c_str(), TablePath(shop).c_str()) != 0) {
    shop.ledger.Error("head office: cannot drop the update table");
    return false;
  }
  for (const auto& [num, item] : drop.items) {
    if (!item.deleted && num[0] == '2' && num.size() == 10 && books.acked.count(num) == 0) {
      books.table_items.push_back(num);
    }
  }
  books.table = std::move(drop);
  return true;
}

void DropImportFile(Shop& shop) {
  std::lock_guard l(books.mu);
  NoteTaken(shop);
  if (books.held || books.import || FileExistsCi(ImportPath(shop))) return;
  const int batch = ++books.batch;
  Drop drop;
  for (int i = 0; i < 8; ++i) {
    char num[40];
    std::snprintf(num, sizeof num, "5%05d%04d", batch, i);
    drop.items.push_back({num, Item{false, "IMPORT " + std::string(num),
                                    static_cast<double>(ho_rng() % 100000) / 100, ""}});
  }
  ChangeEarlier(books.import_items, drop, 2, false, batch, false);
  const std::string temp = shop.opt.work + "/ho/plu__.pos";
  fs::create_directories(shop.opt.work + "/ho");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "plu_num" << S << "caption" << S << "cost\r\n";
    for (const auto& [num, item] : drop.items) {
      char cost[32];
      std::snprintf(cost, sizeof cost, "%.2f", item.cost);
      out << num << S << "\"" << item.caption << "\"" << S << cost << "\r\n";
    }
  }
  if (::rename(temp.c_str(), ImportPath(shop).c_str()) != 0) {
    shop.ledger.Error("head office: cannot drop the import file");
    return;
  }
  for (const auto& [num, item] : drop.items) {
    if (books.acked.count(num) == 0) books.import_items.push_back(num);
  }
  books.import = std::move(drop);
}

}  // namespace

bool WaitTaken(Shop& shop, Clock::time_point until) {
  FolderWatch watch(shop.data, IN_DELETE | IN_MOVED_FROM);
  auto taken = [&] {
    std::lock_guard l(books.mu);
    NoteTaken(shop);
    return !books.table && !books.import;
  };
  if (taken()) return true;
  return watch.WaitFor(until, [&](const FolderWatch::Event&) { return taken(); });
}

void HoldHeadOffice(bool hold) {
  std::lock_guard l(books.mu);
  books.held = hold;
}

bool DropPluUpdate(Shop& shop, int items, Clock::time_point until) {
  FolderWatch watch(shop.data, IN_DELETE | IN_MOVED_FROM);
  for (;;) {
    if (DropUpdateTable(shop, items)) return true;
    if (Clock::now() >= until) return false;
    // The deletes of the pending drop; a memo file left alone is written over on the next try.
    watch.WaitFor(std::min(until, Clock::now() + std::chrono::milliseconds(300)),
                  [](const FolderWatch::Event&) { return true; });
  }
}

void RunHeadOffice(Shop& shop) {
  while (!shop.ending.load()) {
    try {
      DropUpdateTable(shop, 12);
      DropImportFile(shop);
    } catch (const std::exception& e) {
      shop.ledger.Error(std::string("head office: ") + e.what());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

void HeadOfficeLastDrop(Shop& shop) {
  // The day's last drops, after the last kill: every broadcast connection must hear of them.
  const auto until = Clock::now() + std::chrono::seconds(30);
  if (!WaitTaken(shop, until)) {
    shop.ledger.Violation("head office: the day's update files were not taken");
    return;
  }
  std::vector<int> before;
  {
    std::lock_guard l(shop.notice_mu);
    before = shop.plu_notices_by_terminal;
  }
  try {
    if (!DropPluUpdate(shop, 12, until)) {
      shop.ledger.Violation("head office: no room for the last update table");
      return;
    }
    DropImportFile(shop);
  } catch (const std::exception& e) {
    shop.ledger.Error(std::string("head office: ") + e.what());
    return;
  }
  if (!WaitTaken(shop, until)) {
    shop.ledger.Violation("head office: the last update files were not taken");
  }
  std::unique_lock l(shop.notice_mu);
  bool told = shop.notice_cv.wait_until(l, until, [&] {
    for (size_t t = 0; t < before.size(); ++t) {
      if (shop.plu_notices_by_terminal[t] <= before[t]) return false;
    }
    return true;
  });
  if (!told) {
    int silent = 0;
    for (size_t t = 0; t < before.size(); ++t) {
      silent += shop.plu_notices_by_terminal[t] <= before[t];
    }
    l.unlock();
    shop.ledger.Violation("head office: " + std::to_string(silent) +
                          " broadcast connections were not told PLU_MANY after the last drop");
  }
}

int CheckHeadOffice(Shop& shop, const std::string& when, bool final) {
  std::vector<std::string> found;
  std::map<std::string, std::vector<Item>> held;
  std::lock_guard l(books.mu);
  NoteTaken(shop);
  try {
    TableDataSet ds;
    ds.SetDatabaseName(shop.data);
    ds.SetTableName("PLU__" + kStore + ".DBF");
    ds.SetLockProtocol(LockProtocol::ClipLock);
    ds.SetTranslateASCII(false);
    ds.SetReadOnly(true);
    ds.Open();
    for (ds.First(); !ds.Eof(); ds.Next()) {
      std::string num = Trimmed(ds.FieldByName("PLU_NUM").AsString());
      if (num.size() != 10 || (num[0] != '2' && num[0] != '5')) continue;
      held[num].push_back(Item{false, Trimmed(ds.FieldByName("CAPTION").AsString()),
                               ds.FieldByName("COST").AsFloat(),
                               Trimmed(ds.FieldByName("NOTES").AsString())});
    }
    ds.Close();
  } catch (const std::exception& e) {
    found.push_back(std::string("reading the PLU table failed: ") + e.what());
  }
  // The values an item may hold: those of the last taken drop, or of the drop still waiting.
  std::map<std::string, std::vector<Item>> allowed;
  for (const auto& [num, item] : books.acked) allowed[num].push_back(item);
  for (const std::optional<Drop>* d : {&books.table, &books.import}) {
    if (!*d) continue;
    for (const auto& [num, item] : (*d)->items) {
      if (allowed[num].empty()) allowed[num].push_back(Item{true, "", 0, ""});
      allowed[num].push_back(item);
    }
  }
  auto matches = [](const std::vector<Item>& recs, const Item& want) {
    if (want.deleted) return recs.empty();
    return recs.size() == 1 && recs[0].caption == want.caption &&
           std::fabs(recs[0].cost - want.cost) < 0.00005 && recs[0].note == want.note;
  };
  int bad = 0;
  for (const auto& [num, options] : allowed) {
    const std::vector<Item>& recs = held[num];
    bool ok = false;
    for (size_t i = 0; i < options.size() && !ok; ++i) {
      ok = matches(recs, options[i]);
    }
    if (!ok && ++bad <= 10) {
      std::string got;
      for (const Item& r : recs) {
        got += "[" + r.caption + " " + std::to_string(r.cost) + " '" + r.note + "'] ";
      }
      found.push_back("item " + num + " holds " + std::to_string(recs.size()) + " records " + got +
                      "; head office sent " +
                      (options.back().deleted ? "its delete"
                                              : "'" + options.back().caption + "' " +
                                                    std::to_string(options.back().cost) + " '" +
                                                    options.back().note + "'"));
    }
  }
  if (bad > 10) found.push_back(std::to_string(bad - 10) + " more items wrong");
  if (final) {
    for (const std::string& f : {TablePath(shop), MemoPath(shop), ImportPath(shop)}) {
      if (FileExistsCi(f)) found.push_back(BaseName(f) + " is still in the data folder");
    }
  }
  int items = 0;
  for (const auto& [num, item] : books.acked) items += !item.deleted;
  std::printf(
      "head office %s: %d update tables and %d import files taken, %zu items known, %d "
      "held now, %d PLU_MANY notices; %zu violations\n",
      when.c_str(), books.tables_taken, books.imports_taken, books.acked.size(), items,
      shop.ledger.plu_notices.load(), found.size());
  for (const std::string& f : found) {
    std::printf("  VIOLATION %s\n", f.c_str());
    shop.ledger.Violation(when + ": head office: " + f);
  }
  return static_cast<int>(found.size());
}

}  // namespace kelvane::shopday
