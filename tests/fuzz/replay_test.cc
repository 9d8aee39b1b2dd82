// Replays every input kept under fuzz/regressions/<target>/ through the same function the
// fuzzer ran. Each of them once made a target crash, hang or fail a check; here (under the
// sanitizers of the test build) they must pass quietly.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "targets.h"

namespace kelvane::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> ReadInput(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(FuzzRegressions, EveryFolderNamesATarget) {
  // A misnamed folder would be silently skipped.
  for (const auto& entry : fs::directory_iterator(KELVANE_FUZZ_REGRESSIONS)) {
    if (!entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(std::any_of(std::begin(kFuzzTargets), std::end(kFuzzTargets),
                            [&](const FuzzTarget& t) { return t.name == name; }))
        << name;
  }
}

class Replay : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(Replay, KeptInputsRunClean) {
  const fs::path folder = fs::path(KELVANE_FUZZ_REGRESSIONS) / std::string(GetParam().name);
  if (!fs::is_directory(folder)) GTEST_SKIP() << "no inputs kept for " << GetParam().name;
  std::vector<fs::path> inputs;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& input : inputs) {
    SCOPED_TRACE(input.string());
    const std::vector<uint8_t> bytes = ReadInput(input);
    EXPECT_EQ(GetParam().run(bytes.data(), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(kFuzzTargets),
                         [](const ::testing::TestParamInfo<FuzzTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kelvane::fuzz
