// NTX files written by the engine (built, then grown by splits, changed and emptied in places
// by deletes) walked by Debian's Perl XBase::Index: the same entries in the same order.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "dbf/dbfbuilder.h"
#include "dbf/dbftable.h"
#include "dbf/ntxindex.h"
#include "dbf/testutil.h"
#include "platform/dbfdate.h"
#include "support/run_command.h"

namespace kelvane {
namespace {

using testing::TempDir;

const std::string kScript = std::string(KELVANE_DBF_TEST_DIR) + "/ntx_walk.pl";

int RunPerl(const std::string& args, std::string* out) {
  return RunCommand("/usr/bin/perl '" + kScript + "' " + args + " 2>&1", out);
}

// "key|record" lines as the script prints them (numeric keys only by record).
std::string EngineWalk(NtxIndex& ix, bool with_keys) {
  std::string out;
  for (uint32_t r = ix.First(); r != 0; r = ix.Next()) {
    std::string key = ix.CurrentKey();
    while (!key.empty() && key.back() == ' ') key.pop_back();
    out += (with_keys ? key : "") + "|" + std::to_string(r) + "\n";
  }
  return out;
}

std::string RecordsOnly(const std::string& lines) {
  std::string out;
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find('\n', start);
    std::string line = lines.substr(start, end - start);
    out += line.substr(line.rfind('|')) + "\n";
    start = end == std::string::npos ? lines.size() : end + 1;
  }
  return out;
}

TEST(NtxCompatTest, PerlXBaseIndexWalksEngineFilesInTheSameOrder) {
  if (!std::filesystem::exists("/usr/bin/perl") || RunPerl("probe", nullptr) != 0) {
    GTEST_SKIP() << "Perl's XBase::Index (libdbd-xbase-perl) is not installed";
  }
  TempDir dir;
  std::string path =
      DbfBuilder::Create(dir / "PERL", DbfKind::Clipper,
                         {{"NAME", 'C', 12, 0}, {"QTY", 'N', 7, 2}, {"DAY", 'D', 8, 0}});
  DbfTable t;
  t.Open(path, true, true);
  std::mt19937 rng(5);
  auto fill = [&] {
    t.SetRaw(t.FieldOf("NAME"), "N" + std::to_string(rng() % 500));
    t.SetNumber(t.FieldOf("QTY"), static_cast<double>(static_cast<int>(rng() % 4001) - 2000) / 8);
    t.SetJulian(t.FieldOf("DAY"), DbfDate::ToJulian(2021, 3, 1) + rng() % 90);
  };
  for (int i = 0; i < 1500; ++i) {
    t.BlankRecord();
    fill();
    t.AppendRecord();
  }
  NtxIndex::Create(t, "PNAME", "NAME", false, false);
  NtxIndex::Create(t, "PQTY", "QTY", false, false);
  NtxIndex::Create(t, "PLIVE", "NAME", false, false, "QTY > 0");
  for (const char* name : {"PNAME", "PQTY", "PLIVE"}) t.AddIndex(NtxIndex::Open(t, name));
  for (int i = 0; i < 3000; ++i) {
    uint32_t count = t.RecordCount();
    if (i % 3 == 0) {
      t.BlankRecord();
      fill();
      t.AppendRecord();
    } else {
      t.ReadRecord(1 + rng() % count);
      if (i % 3 == 1) {
        fill();
      } else {
        t.SetNumber(t.FieldOf("QTY"), -1);  // leaves the FOR index
      }
      t.WriteRecord(static_cast<uint32_t>(t.RecNo()));
    }
  }
  // A run of neighbouring keys leaves the FOR index: whole pages empty and are unlinked.
  for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
    t.ReadRecord(r);
    std::string name(t.GetRaw(t.FieldOf("NAME")));
    if (name >= "N150" && name < "N350") {
      t.SetNumber(t.FieldOf("QTY"), -1);
      t.WriteRecord(r);
    }
  }
  struct {
    size_t index;
    const char* file;
    const char* type;
  } cases[] = {{0, "PNAME.ntx", "C"}, {1, "PQTY.ntx", "N"}, {2, "PLIVE6.ntx", "C"}};
  // XBase::Index refuses signature 7 (a stored FOR condition): its pages are walked from a
  // copy that says 6.
  std::vector<uint8_t> live = testing::ReadBytes(dir / "PLIVE.ntx");
  ASSERT_EQ(live[0], 7);
  live[0] = 6;
  testing::WriteBytes(dir / "PLIVE6.ntx", live);
  for (auto c : cases) {
    SCOPED_TRACE(c.file);
    auto& ix = dynamic_cast<NtxIndex&>(t.Index(c.index));
    std::string perl;
    ASSERT_EQ(RunPerl(std::string(c.type) + " '" + (dir / c.file) + "'", &perl), 0) << perl;
    bool keys = std::string(c.type) == "C";
    std::string ours = EngineWalk(ix, keys);
    EXPECT_GT(ours.size(), 1000u);
    EXPECT_EQ(keys ? perl : RecordsOnly(perl), ours);
  }
}

}  // namespace
}  // namespace kelvane
