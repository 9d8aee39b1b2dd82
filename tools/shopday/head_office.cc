// Head office during the day (--head-office): PLU update tables "PLUPD100.DBF" and PLU import
// files "plu__.pos" dropped into the data folder, each written under another name and renamed
// into place once whole, and only when the server has taken the previous one. The terminals
// expect "STORE¦100¦PLU_MANY" on their broadcast connections, and the PLU table must end up
// holding every item sent.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "data/catalogue.h"
#include "dbf/dbfbuilder.h"
#include "dbf/tabledataset.h"
#include "platform/filenames.h"
#include "shop.h"

namespace kelvane::shopday {

namespace {

std::mutex items_mu;
std::set<std::string> items_sent;  // PLU numbers, trimmed

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t i = s.find_first_not_of(' ');
  return i == std::string::npos ? "" : s.substr(i);
}

void DropUpdateTable(Shop& shop, int batch) {
  const std::string target = shop.data + "/PLUPD" + kStore + ".DBF";
  if (FileExistsCi(target)) return;  // the server has not merged the last one yet
  const std::string temp = shop.data + "/hoplu" + std::to_string(batch) + ".tmp";
  DbfBuilder::Create(temp, DbfKind::Clipper,
                     {*ParseFieldDef("PLU_NUM;C;16;0"), *ParseFieldDef("CAPTION;C;50;0")});
  TableDataSet ds;
  ds.SetDatabaseName(shop.data);
  ds.SetTableName(BaseName(temp));
  ds.Open();
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    std::string num = std::to_string(10000 + batch * 100 + i);
    ds.Append();
    ds.FieldByName("PLU_NUM").SetAsString(std::string(16 - num.size(), ' ') + num);
    ds.FieldByName("CAPTION").SetAsString("HO ITEM " + num);
    ds.Post();
    sent.push_back(num);
  }
  ds.Close();
  int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (::rename(temp.c_str(), target.c_str()) == 0) {
    std::lock_guard l(items_mu);
    items_sent.insert(sent.begin(), sent.end());
  }
}

void DropImportFile(Shop& shop, int batch) {
  const std::string target = shop.data + "/plu__.pos";
  if (FileExistsCi(target)) return;
  const std::string temp = shop.data + "/hoimp" + std::to_string(batch) + ".tmp";
  std::vector<std::string> sent;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "plu_num" << S << "caption\r\n";
    for (int i = 0; i < 10; ++i) {
      std::string num = std::to_string(50000 + batch * 100 + i);
      out << num << S << "\"IMPORT " << num << "\"\r\n";
      sent.push_back(num);
    }
  }
  if (::rename(temp.c_str(), target.c_str()) == 0) {
    std::lock_guard l(items_mu);
    items_sent.insert(sent.begin(), sent.end());
  }
}

}  // namespace

void RunHeadOffice(Shop& shop) {
  for (int batch = 1; !shop.ending.load(); ++batch) {
    try {
      DropUpdateTable(shop, batch);
      DropImportFile(shop, batch);
    } catch (const std::exception& e) {
      shop.ledger.Error(std::string("head office: ") + e.what());
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
}

// After the day: every item sent is in the PLU table, and the terminals were told.
int CheckHeadOffice(Shop& shop) {
  std::set<std::string> held;
  TableDataSet ds;
  ds.SetDatabaseName(shop.data);
  ds.SetTableName("PLU__" + kStore + ".DBF");
  ds.SetReadOnly(true);
  ds.Open();
  for (ds.First(); !ds.Eof(); ds.Next()) held.insert(Trimmed(ds.FieldByName("PLU_NUM").AsString()));
  ds.Close();
  int missing = 0;
  std::lock_guard l(items_mu);
  for (const std::string& num : items_sent) missing += held.count(num) == 0;
  std::printf("head office: %zu items sent, %d missing from the PLU table, %d PLU_MANY notices\n",
              items_sent.size(), missing, shop.ledger.plu_notices.load());
  if (missing > 0)
    shop.ledger.Violation("head office: " + std::to_string(missing) + " items missing");
  if (!items_sent.empty() && shop.ledger.plu_notices.load() == 0) {
    shop.ledger.Violation("head office: no PLU_MANY notice reached the terminals");
  }
  return missing;
}

}  // namespace kelvane::shopday
