// The backup archive: which files enter it, how they are compressed, progress, adding to an
// archive of the same day, and the failure text. The archive is read back with Info-ZIP's
// listing tools, independent of the writer.

#include "data/backup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

// Only the output comes back; nothing here tells a command that failed from one that printed
// nothing, so callers look for text that a good run must contain.
std::string RunTool(const std::string& command) {
  std::string out;
  RunCommand(command, &out);
  return out;
}

// Entry name -> compression method as zipinfo shows it ("stor", "defN", "defX", ...).
std::map<std::string, std::string> Entries(const std::string& archive) {
  std::map<std::string, std::string> out;
  // The quotes hold the path together, as the archive's name has a blank in it ("PosData
  // 2026-12-15.ZIP"). Error text is dropped so that it is not read as a listing line.
  std::istringstream lines(RunTool("zipinfo '" + archive + "' 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    // -rw-r--r--  3.0 unx    20000 bx defN 26-Dec-15 12:00 NAME
    std::istringstream f(line);
    std::vector<std::string> parts;
    for (std::string p; f >> p;) parts.push_back(p);
    // An entry line has nine parts, the method sixth and the name last. The ten characters of the
    // mode ("-rw-r--r--") tell it from zipinfo's heading and total lines. A name with a blank
    // would be cut to its last word, so the test files have none.
    if (parts.size() >= 9 && parts[0].size() == 10) out[parts.back()] = parts[5];
  }
  return out;
}

void Write(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the whole text is in the file
  // before a backup reads it. An existing file is overwritten.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Backup, ArchiveNameFromPathAndDay) {
  DateTime day;
  day.year = 2016;
  day.month = 6;
  day.day = 21;
  // A separator is added only where the path lacks one. An empty path gets none, or the archive
  // would land in the root folder.
  EXPECT_EQ("/mnt/Backup/PosData 2016-06-21.ZIP", BackupArchiveName("/mnt/Backup/", day));
  EXPECT_EQ("/mnt/Backup/PosData 2016-06-21.ZIP", BackupArchiveName("/mnt/Backup", day));
  EXPECT_EQ("PosData 2016-06-21.ZIP", BackupArchiveName("", day));
}

TEST(Backup, ArchiveHoldsExactlyTheMatchingFilesStoredOrDeflated) {
  TempDir data, target;
  std::string spaces(20000, ' ');
  Write(data / "PLU__100.DBF", spaces);
  Write(data / "susp_100.dbt", spaces);
  Write(data / "Daily.Rpt", "report");
  Write(data / "QUEUE.SQD", "q");
  Write(data / "PreLoad.txt", "100\r\n");
  // These four must stay out of the first archive. PreLoad.txt enters and notes.txt does not, so
  // the suffix .txt alone is not enough.
  Write(data / "PLU__100.NTX", spaces);
  Write(data / "notes.txt", "no");
  Write(data / "LOGO.PNG", spaces);
  Write(data / "OLD.ZIP", spaces);

  BackupRequest request;
  request.data_path = data.path();
  request.backup_path = target.path() + "/";
  // A fixed day gives both runs below the same archive name, which makes the second one add to the
  // first one's archive.
  request.today = DateTime{2026, 12, 15};
  std::vector<std::string> started;
  std::vector<int> percents;
  request.on_file = [&](const std::string& n) { started.push_back(n); };
  request.on_progress = [&](int p) { percents.push_back(p); };

  BackupResult result = RunBackup(request);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(target / "PosData 2026-12-15.ZIP", result.archive);
  std::map<std::string, std::string> entries = Entries(result.archive);
  std::vector<std::string> names;
  for (const auto& [n, method] : entries) names.push_back(n);
  // The map sorts by byte value, capitals before small letters, so this order says nothing about
  // the order inside the archive.
  EXPECT_EQ((std::vector<std::string>{"Daily.Rpt", "PLU__100.DBF", "PreLoad.txt", "QUEUE.SQD",
                                      "susp_100.dbt"}),
            names);
  // Only "def" is compared because zipinfo's fourth letter tells the compression level.
  EXPECT_EQ("def", entries["PLU__100.DBF"].substr(0, 3));
  EXPECT_EQ(names.size(), started.size());
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(0, percents.front());
  EXPECT_EQ(100, percents.back());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_NE(std::string::npos, RunTool("unzip -t '" + result.archive + "'").find("No errors"));

  // The same day again, with the image and archive masks: added to the archive, those stored.
  request.masks.push_back("*.PNG");
  request.masks.push_back("*.ZIP");
  // One byte longer than before: 20001 in the listing below can only come from the new contents.
  Write(data / "PLU__100.DBF", spaces + "x");
  result = RunBackup(request);
  ASSERT_TRUE(result.ok) << result.error;
  entries = Entries(result.archive);
  // The five names of the first run plus LOGO.PNG and OLD.ZIP.
  EXPECT_EQ(7u, entries.size());
  // Both files hold 20000 blanks, which would deflate very well, so it is the suffix and not the
  // content that decides.
  EXPECT_EQ("stor", entries["LOGO.PNG"]);
  EXPECT_EQ("stor", entries["OLD.ZIP"]);
  EXPECT_EQ("def", entries["PLU__100.DBF"].substr(0, 3));
  std::string listing = RunTool("unzip -l '" + result.archive + "'");
  EXPECT_NE(std::string::npos, listing.find("20001")) << "the entry was replaced";
}

TEST(Backup, AMissingFolderIsMadeAndAFailureNamesTheFolderAndTheSystemsText) {
  TempDir data;
  Write(data / "A.DBF", "a");
  BackupRequest request;
  request.data_path = data.path();
  // Two levels are missing, so the parent has to be made as well.
  request.backup_path = data / "missing/folder/";
  BackupResult made = RunBackup(request);
  EXPECT_TRUE(made.ok) << made.error;
  EXPECT_TRUE(std::filesystem::exists(made.archive));
  // A folder that cannot be made: a file stands where one of its parents would be.
  Write(data / "blocker", "x");
  request.backup_path = data / "blocker/folder/";
  BackupResult result = RunBackup(request);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(std::string::npos, result.error.find("Not a directory")) << result.error;
  EXPECT_NE(std::string::npos, result.error.find(data / "blocker/folder/")) << result.error;
  EXPECT_NE(std::string::npos, result.error.find("[Backup] Path")) << result.error;
}

TEST(Backup, CancelledBackupLeavesNoArchive) {
  TempDir data, target;
  Write(data / "A.DBF", std::string(100000, 'a'));
  BackupRequest request;
  request.data_path = data.path();
  request.backup_path = target.path() + "/";
  request.cancelled = [] { return true; };
  BackupResult result = RunBackup(request);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(std::filesystem::exists(result.archive));
}

TEST(Backup, CompressedSuffixesAreRecognised) {
  // Suffixes in capitals count too.
  for (const char* name : {"a.zip", "B.GZ", "c.rar", "d.cab", "e.jar", "f.gif", "G.PNG"}) {
    EXPECT_TRUE(StoredWithoutCompression(name)) << name;
  }
  // The dot is part of the suffix ("zip" and "png" alone do not count), and the suffix must match
  // to the end of the name (".zipx" does not).
  for (const char* name : {"a.dbf", "b.DBT", "zip", "c.zipx", "png"}) {
    EXPECT_FALSE(StoredWithoutCompression(name)) << name;
  }
}

}  // namespace
}  // namespace kelvane
