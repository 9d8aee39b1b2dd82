#include "shell/server_ini.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(TServerIni, DefaultsFromFileWithoutSections) {
  TempDir dir;
  std::ofstream(dir.path() + "/Server.Ini") << "[Other]\nX=1\n";
  TServerIni ini(dir.path() + "/Server.Ini");
  EXPECT_FALSE(ini.ReadBoolSetting(kBeepInJournal));
  EXPECT_EQ(ini.ReadIntSetting(kJournalWidth), 320);
  EXPECT_TRUE(ini.ReadBoolSetting(kResolveClientIP));
  EXPECT_TRUE(ini.ReadBoolSetting(kSaveJournals));
  EXPECT_EQ(ini.ReadIntSetting(kJournalSavePeriod), 1);
  EXPECT_EQ(ini.ReadTextSetting(kClerkWav), "");
  EXPECT_FALSE(ini.ReadBoolSetting(kLocalUpdates));
  EXPECT_FALSE(ini.ReadBoolSetting(kCountdownContinue));
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));
  EXPECT_TRUE(ini.ReadBool("UI", "Autohide", true));
  EXPECT_TRUE(ini.ReadBool("UI", "ConfirmQuit", true));
  EXPECT_EQ(ini.ReadIntSetting(8), 0);  // unused number
}

TEST(TServerIni, WritesThroughAndSeesChangesOnDisk) {
  TempDir dir;
  std::string file = dir.path() + "/Server.Ini";
  TServerIni ini(file);
  ini.WriteBoolSetting(kVerboseLogging, true);
  ini.WriteIntSetting(kJournalWidth, 400);
  EXPECT_EQ(ReadFileText(file), "[Debug]\r\nVerboseLogging=1\r\n[UI]\r\nJournalWidth=400\r\n");
  // Another program (or an operator's editor) changes the file: the next read sees it.
  std::ofstream(file) << "[debug]\r\nverboselogging=0\r\n[UI]\r\nJournalWidth=250\r\n"
                      << "; padding so the size differs\r\n";
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));
  EXPECT_EQ(ini.ReadIntSetting(kJournalWidth), 250);
}

TEST(TServerIni, FileAppearingOrGoingLaterIsSeen) {
  TempDir dir;
  TServerIni ini(dir.path() + "/Server.Ini");
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));  // missing: defaults
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));
  // Made later by another program, in another letter case.
  std::ofstream(dir.path() + "/SERVER.INI") << "[Debug]\r\nVerboseLogging=1\r\n";
  EXPECT_TRUE(ini.ReadBoolSetting(kVerboseLogging));
  std::remove((dir.path() + "/SERVER.INI").c_str());
  EXPECT_FALSE(ini.ReadBoolSetting(kVerboseLogging));
}

TEST(TServerIni, KeywordsStoredWithCrLfMarks) {
  TempDir dir;
  TServerIni ini(dir.path() + "/Server.Ini");
  ini.SetKeywords({"VOID", "REFUND"});
  EXPECT_EQ(ini.ReadString("UI", "JournalKeywords", ""), "VOIDCR/LFREFUNDCR/LF");
  EXPECT_EQ(ini.Keywords(), (std::vector<std::string>{"VOID", "REFUND"}));
  ini.SetKeywords({});
  EXPECT_TRUE(ini.Keywords().empty());
}

TEST(PreloadList, ReadsAnyCaseAndWritesCrLf) {
  TempDir dir;
  std::ofstream(dir.path() + "/preload.TXT") << "100\n 200 \r\n\n";
  EXPECT_EQ(ReadPreloadList(dir.path()), (std::vector<std::string>{"100", "200"}));
  ASSERT_TRUE(WritePreloadList(dir.path(), {"007", "100"}));
  EXPECT_EQ(ReadFileText(dir.path() + "/preload.TXT"), "007\r\n100\r\n");
}

}  // namespace
}  // namespace kelvane
