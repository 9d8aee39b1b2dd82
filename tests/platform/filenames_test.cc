/*
 * Exercises file-name handling that ignores letter case: wildcard masks, finding the stored
 * spelling of a name, renaming, deleting and listing, plus plain-name checks and path splitting.
 * Tests that need real files create them with Touch in their own TempDir and compare full paths,
 * so the exact spelling on disk counts. The mask, plain-name and path tests work on strings alone.
 */
#include "platform/filenames.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace kelvane {
namespace {

// The temporary stream is destroyed at the end of the statement, so the one-byte file is closed
// before the caller goes on.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(MatchesMask, WindowsStyleMasks) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"kp1.l01", "*.L??", true},
      {"KP1.L1", "*.L??", true},
      {"KP1.L", "*.L??", true},
      {"KP1.L123", "*.L??", false},
      {"KP1.X01", "*.L??", false},
      {"SUS_1.DBF", "SUS_*.DBF", true},
      {"sus_.dbf", "SUS_*.DBF", true},
      {"SUSP.DBF", "SUS_*.DBF", false},
      {"A.0001", "*.0*", true},
      {"A.1001", "*.0*", false},
      {"bar.plg", "*.PLG", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"a.c", "a?c", false},
      {"x", "*", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " vs " << c.mask;
  }
}

TEST(ResolveName, IgnoresCaseOfExistingFiles) {
  TempDir dir;
  Touch(dir.path() + "/table100.dbt");
  Touch(dir.path() + "/Trsum100.dbf");
  EXPECT_EQ(ResolveName(dir.path(), "TABLE100.DBT"), dir.path() + "/table100.dbt");
  EXPECT_EQ(ResolvePath(dir.path() + "/TRSUM100.DBF"), dir.path() + "/Trsum100.dbf");
  EXPECT_TRUE(FileExistsCi(dir.path() + "/trsum100.DBF"));
  // No match: the name as written, so a new file gets the system's own spelling.
  EXPECT_EQ(ResolveName(dir.path(), "NEW.DBF"), dir.path() + "/NEW.DBF");
  EXPECT_FALSE(FileExistsCi(dir.path() + "/NEW.DBF"));
}

TEST(ResolveName, TwoFilesDifferingOnlyInCase) {
  TempDir dir;
  // Needs a case-sensitive file system; elsewhere both calls would touch one file.
  Touch(dir.path() + "/plu100.dbf");
  Touch(dir.path() + "/PLU100.dbf");
  // The exact name wins; otherwise the first in byte order.
  EXPECT_EQ(ResolveName(dir.path(), "plu100.dbf"), dir.path() + "/plu100.dbf");
  EXPECT_EQ(ResolveName(dir.path(), "PLU100.dbf"), dir.path() + "/PLU100.dbf");
  // Neither spelling is exact, so byte order decides: 'P' (0x50) comes before 'p' (0x70).
  EXPECT_EQ(ResolveName(dir.path(), "Plu100.DBF"), dir.path() + "/PLU100.dbf");
  EXPECT_EQ(FindFiles(dir.path(), "PLU*.DBF"),
            (std::vector<std::string>{"PLU100.dbf", "plu100.dbf"}));
}

TEST(FileOperations, DeleteAndRenameIgnoreCase) {
  TempDir dir;
  Touch(dir.path() + "/job.0001");
  // The source is found as job.0001 despite its spelling here, while the target, matching no file,
  // keeps the spelling given.
  EXPECT_TRUE(RenameFileCi(dir.path() + "/JOB.0001", dir.path() + "/JOB.L01"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/JOB.L01"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/job.0001"));
  EXPECT_TRUE(DeleteFileCi(dir.path() + "/job.l01"));
  EXPECT_FALSE(DeleteFileCi(dir.path() + "/job.l01"));
  EXPECT_TRUE(FindFiles(dir.path(), "*").empty());
}

TEST(IsPlainName, RejectsPathParts) {
  for (const char* good : {"PLU100.DBF", "a..b", "..x", "name with space"}) {
    EXPECT_TRUE(IsPlainName(good)) << good;
  }
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "C:x", "/etc/passwd"}) {
    EXPECT_FALSE(IsPlainName(bad)) << bad;
  }
  // The explicit length keeps the NUL inside the view; built from the bare literal it would end
  // after "a", a good name.
  EXPECT_FALSE(IsPlainName(std::string_view("a\0b", 3)));
}

TEST(Paths, JoinAndSplit) {
  EXPECT_EQ(JoinPath("/data", "A.DBF"), "/data/A.DBF");
  EXPECT_EQ(JoinPath("/data/", "A.DBF"), "/data/A.DBF");
  EXPECT_EQ(JoinPath("", "A.DBF"), "A.DBF");
  EXPECT_EQ(DirName("/data/A.DBF"), "/data");
  EXPECT_EQ(BaseName("/data/A.DBF"), "A.DBF");
  EXPECT_EQ(DirName("A.DBF"), "");
}

}  // namespace
}  // namespace kelvane
