#include "shell/data_path.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/inifile.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(DataPath, AliasFileAndValidity) {
  TempDir config, data;
  AliasPaths none = ReadAliasPaths(config.path());
  EXPECT_EQ(none.pos_path, "");

  std::ofstream(config.path() + "/norvane.cfg") << "[Alias]\nPOSPATH=" << data.path() << "\n";
  AliasPaths paths = ReadAliasPaths(config.path());
  EXPECT_EQ(paths.pos_path, data.path());
  EXPECT_EQ(paths.debtors_path, data.path());
  IniFile ini;
  ini.Load(config.path() + "/norvane.cfg");
  EXPECT_EQ(ini.ReadString("Alias", "DEBTORSPATH", ""), data.path());  // written back

  EXPECT_EQ(ReadAliasPaths(config.path(), "/elsewhere").pos_path, "/elsewhere");

  EXPECT_FALSE(IsValidDataPath(data.path()));
  std::ofstream(data.path() + "/PosSetup.dbf") << "x";
  EXPECT_TRUE(IsValidDataPath(data.path()));
  EXPECT_FALSE(IsValidDataPath(""));
}

TEST(DataPath, DataOptionBringsItsOwnDebtorsFolderAndWritesNothing) {
  struct Case {
    const char* pos;      // POSPATH in the file
    const char* debtors;  // DEBTORSPATH in the file
    const char* expected;
  } cases[] = {
      {"", "", "/run"},                     // nothing configured
      {"/shop", "", "/run"},                // blank: follows the data folder of the run
      {"/shop", "/shop/", "/run"},          // derived from POSPATH, written back by a start
      {"/shop", "/accounts", "/accounts"},  // a folder of its own, set by the operator
      {"", "/accounts", "/accounts"},
  };
  for (const Case& c : cases) {
    TempDir config;
    const std::string file = config.path() + "/norvane.cfg";
    const std::string text =
        std::string("[Alias]\nPOSPATH=") + c.pos + "\nDEBTORSPATH=" + c.debtors + "\n";
    std::ofstream(file) << text;
    AliasPaths paths = ReadAliasPaths(config.path(), "/run");
    EXPECT_EQ("/run", paths.pos_path) << c.pos << " " << c.debtors;
    EXPECT_EQ(c.expected, paths.debtors_path) << c.pos << " " << c.debtors;
    std::ifstream in(file);
    EXPECT_EQ(text, std::string(std::istreambuf_iterator<char>(in), {}))
        << c.pos << " " << c.debtors;
  }
  // A run after one with another data folder still finds its own folder.
  TempDir config;
  std::ofstream(config.path() + "/norvane.cfg") << "[Alias]\n";
  ReadAliasPaths(config.path(), "/first");
  EXPECT_EQ("/second", ReadAliasPaths(config.path(), "/second").debtors_path);
}

}  // namespace
}  // namespace kelvane
