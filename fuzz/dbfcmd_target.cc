// Fuzz target: the DBF service (NetDbf) on arbitrary request lines, against a data folder of two
// small tables made once per process and put back to its first state before every input (an
// APPEND would otherwise make the tables, and every later READ, grow without end).

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "data/remote_dbf.h"
#include "dbf/tablecreator.h"
#include "dbf/tabledataset.h"
#include "server/net/requestframe.h"
#include "server/net/rxtx.h"
#include "targets.h"

namespace kelvane::fuzz {

namespace {

namespace fs = std::filesystem;

struct DataFolder {
  std::string path;
  std::vector<std::pair<std::string, std::string>> files;  // name, first contents

  DataFolder() {
    std::string templ = (fs::temp_directory_path() / "kv-fuzz-dbfcmd-XXXXXX").string();
    FuzzCheck(::mkdtemp(templ.data()) != nullptr, "temp folder for the tables");
    path = templ;
    Make("ITEMS",
         {"CODE;N;5;0", "DESC;C;20;0", "PRICE;N;9;2", "ACTIVE;L;1;0", "SOLD;D;8;0", "NOTE;M;10;0"},
         {{"1", "Flat white", "4.5", "T", "01/02/2026", "oat milk"},
          {"2", "Scone", "3.25", "F", "", ""},
          {"3", "Caf\xE9", "12", "T", "31/12/2025", "x"}});
    Make("SMALL", {"ID;N;3;0", "NAME;C;8;0", "BIG;N;12;0", "RATE;F;8;3"},
         {{"7", "seven", "123456789012", "0.125"}, {"8", "", "", "-1.5"}});
    for (const auto& entry : fs::directory_iterator(path)) {
      std::ifstream in(entry.path(), std::ios::binary);
      files.emplace_back(entry.path().filename().string(),
                         std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  ~DataFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }

  void Make(const std::string& name, const std::vector<std::string>& fields,
            const std::vector<std::vector<std::string>>& rows) {
    TableDataSet ds;
    ds.SetDatabaseName(path);
    ds.SetTableName(name);
    TableCreator creator;
    creator.DBFTable = &ds;
    creator.AutoOverwrite = true;
    creator.CreateFields = fields;
    FuzzCheck(creator.Create(), "table created");
    for (const auto& row : rows) {
      ds.Append();
      for (size_t i = 0; i < row.size(); ++i) {
        if (!row[i].empty()) ds.Fields(static_cast<int>(i)).SetAsString(row[i]);
      }
      ds.Post();
    }
    ds.Close();
  }

  // Every table file back to its first contents; anything an input created is removed.
  void Restore() {
    for (const auto& entry : fs::directory_iterator(path)) {
      bool known = false;
      for (const auto& [name, text] : files) known = known || entry.path().filename() == name;
      if (!known) fs::remove_all(entry.path());
    }
    for (const auto& [name, text] : files) {
      std::ofstream out(fs::path(path) / name, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
  }
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

int FuzzDbfCmd(const uint8_t* data, size_t size) {
  static DataFolder folder;
  folder.Restore();

  // The input is the text of a request block: its lines, as the reader splits them.
  std::vector<std::string> lines;
  SplitBlockLines(std::string_view(reinterpret_cast<const char*>(data), size), lines);
  TRxTx rx("DBF fuzz", false);  // never started: no thread, no socket
  rx.SetRequestLines(lines);
  rx.BeginRequest();
  NetDbf(rx, folder.path);  // must answer every request itself, never raise

  const std::vector<std::string>& reply = rx.ReplyLines();
  FuzzCheck(!reply.empty(), "every request gets a reply");
  FuzzCheck(StartsWith(reply.back(), "STAT\xA6"), "the reply ends with a STAT line");
  if (rx.ParamCount() >= 3 && rx.GetParam(2) == "READ" && StartsWith(reply.back(), "STAT\xA6OK")) {
    // A complete READ: header, DATA, structure line, rows, ¦DATA, OK.
    FuzzCheck(reply.size() >= 5, "a READ reply has its frame");
    FuzzCheck(reply[1] == "DATA", "READ: DATA after the header");
    FuzzCheck(reply[reply.size() - 2] ==
                  "\xA6"
                  "DATA",
              "READ: ¦DATA before OK");
    // The fixture's values hold no "¦": every row has one value per selected field.
    const auto count = [](const std::string& l) { return std::count(l.begin(), l.end(), '\xA6'); };
    const std::string& structure = reply[2];
    for (size_t i = 3; i + 2 < reply.size(); ++i) {
      FuzzCheck(structure.empty() ? reply[i].empty() : count(reply[i]) == count(structure),
                "READ: one value per selected field");
    }
  }
  return 0;
}

}  // namespace kelvane::fuzz
