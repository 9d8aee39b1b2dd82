#include "platform/inifile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(IniFile, RoundTripKeepsOrderCommentsAndWritesCrLf) {
  const std::string text =
      "; shop settings\n"
      "[Settings]\n"
      "1=7525\n"
      "VerboseLogging = 1\n"
      "\n"
      "[Backup]\r\n"
      "Path=/srv/backup\r\n";
  IniFile ini = IniFile::Parse(text);
  EXPECT_EQ(ini.ReadString("settings", "VERBOSELOGGING", ""), "1");
  EXPECT_TRUE(ini.ReadBool("SETTINGS", "verboselogging", false));
  EXPECT_EQ(ini.ReadInteger("Settings", "1", 0), 7525);
  EXPECT_EQ(ini.ReadInteger("Settings", "missing", -1), -1);
  EXPECT_EQ(ini.ReadString("backup", "path", ""), "/srv/backup");

  ini.WriteString("SETTINGS", "verboselogging", "0");  // existing key keeps its spelling
  ini.WriteInteger("Settings", "Timeout", 2000);       // new key after the last value
  ini.WriteString("New", "Key", "v");                  // new section at the end
  EXPECT_EQ(ini.Text(),
            "; shop settings\r\n"
            "[Settings]\r\n"
            "1=7525\r\n"
            "VerboseLogging=0\r\n"
            "Timeout=2000\r\n"
            "\r\n"
            "[Backup]\r\n"
            "Path=/srv/backup\r\n"
            "[New]\r\n"
            "Key=v\r\n");
  EXPECT_EQ(ini.Sections(), (std::vector<std::string>{"Settings", "Backup", "New"}));
  EXPECT_EQ(ini.Keys("settings"), (std::vector<std::string>{"1", "VerboseLogging", "Timeout"}));

  TempDir dir;
  std::string path = dir.path() + "/Server.Ini";
  ASSERT_TRUE(ini.Save(path));
  IniFile again;
  ASSERT_TRUE(again.Load(path));
  EXPECT_EQ(again.Text(), ini.Text());
}

TEST(IniFile, MissingFileAndEdits) {
  IniFile ini;
  EXPECT_FALSE(ini.Load("/nonexistent/dir/x.ini"));
  EXPECT_EQ(ini.ReadString("A", "B", "def"), "def");
  ini.WriteBool("A", "B", true);
  EXPECT_EQ(ini.Text(), "[A]\r\nB=1\r\n");
  ini.DeleteKey("a", "b");
  EXPECT_FALSE(ini.ValueExists("A", "B"));
  ini.EraseSection("a");
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_EQ(ini.ReadInteger("A", "B", 5), 5);
}

}  // namespace
}  // namespace kelvane
