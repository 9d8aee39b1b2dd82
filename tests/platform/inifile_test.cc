/*
 * Checks an INI reader and writer in memory and through a file on disk. Parse or Load fills an
 * IniFile, the Read calls look up section and key without regard to case and fall back to the
 * caller's default, and the Write calls edit the text that Text and Save give out. Comparing that
 * whole text, not just single values, also pins line ends, order and spelling.
 */
#include "platform/inifile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(IniFile, RoundTripKeepsOrderCommentsAndWritesCrLf) {
  // Line ends are mixed on purpose: LF in the first part, CRLF in the last section.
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
  // The rewritten VerboseLogging line loses the spaces around "=", and Timeout goes in before the
  // blank line that closes its section, not after it. Lines that came in with LF alone leave with
  // CRLF.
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
  // A failed load returns false and leaves the object usable as an empty file, which the writes
  // below rely on.
  EXPECT_FALSE(ini.Load("/nonexistent/dir/x.ini"));
  EXPECT_EQ(ini.ReadString("A", "B", "def"), "def");
  // Writing into a missing section creates its header first, and true is stored as 1.
  ini.WriteBool("A", "B", true);
  EXPECT_EQ(ini.Text(), "[A]\r\nB=1\r\n");
  ini.DeleteKey("a", "b");
  EXPECT_FALSE(ini.ValueExists("A", "B"));
  ini.EraseSection("a");
  EXPECT_FALSE(ini.SectionExists("A"));
  EXPECT_EQ(ini.ReadInteger("A", "B", 5), 5);
}

TEST(IniFile, WritesThatWouldChangeTheFilesShapeAreRefused) {
  IniFile ini = IniFile::Parse("[UI]\r\nClerkWav=bell.wav\r\n");
  const std::string before = ini.Text();
  // Each entry would read back as something else if written out. A line break in a value would
  // start a new line, even a new section, and "Smb=Status" with value 1 would come back as key Smb
  // with value "Status=1", because a line is split at its first "=". The length 10 on the NUL case
  // keeps the bytes after the NUL; without it the value would be plain "x.wav".
  struct Case {
    std::string section, key, value;
  } refused[] = {
      {"UI", "ClerkWav", "x.wav\r\n[Samba]\r\nSmbStatus=/tmp/run-me"},
      {"UI", "ClerkWav", "x.wav\n[Samba]"},
      {"UI", "ClerkWav", "x.wav\rSmbStatus=1"},
      {"UI", "ClerkWav", std::string("x.wav\0tail", 10)},
      {"UI", "Clerk\r\nWav", "1"},
      {"UI", "[Samba]", "1"},
      {"UI", ";Samba", "1"},
      {"UI", "#Samba", "1"},
      {"UI", "Smb=Status", "1"},
      {"UI", "", "1"},
      {"UI", " Padded", "1"},
      {"UI]\r\n[Samba", "Key", "1"},
      {"Sam]ba", "Key", "1"},
      {"", "Key", "1"},
  };
  for (const Case& c : refused) {
    EXPECT_THROW(ini.WriteString(c.section, c.key, c.value), EIniText) << c.key << "=" << c.value;
  }
  // A refused write must throw before it changes anything, so the text is still the same after all
  // the attempts.
  EXPECT_EQ(ini.Text(), before);
  EXPECT_FALSE(ini.SectionExists("Samba"));

  // Brackets, "=" and ";" inside a value or later in a key are ordinary text and read back.
  ini.WriteString("UI", "ClerkWav", "[a]=b;c");
  ini.WriteString("UI", "Wav[2]", "x");
  IniFile again = IniFile::Parse(ini.Text());
  EXPECT_EQ(again.ReadString("UI", "ClerkWav", ""), "[a]=b;c");
  EXPECT_EQ(again.ReadString("UI", "Wav[2]", ""), "x");
  EXPECT_EQ(again.Sections(), std::vector<std::string>{"UI"});
}

}  // namespace
}  // namespace kelvane
