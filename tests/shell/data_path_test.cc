#include "shell/data_path.h"

#include <gtest/gtest.h>

#include <fstream>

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

}  // namespace
}  // namespace kelvane
