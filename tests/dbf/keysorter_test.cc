// The build's key sorter against a plain sort by the NTX comparison: keys of several sizes with
// shared first bytes (up to long runs of leading blanks, as right-aligned numbers have), trailing
// spaces, prefixes of each other and many equal keys, added in no order of record number,
// ascending and descending, with and without dropping equal keys.

#include "dbf/keysorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbf/ntxindex.h"

namespace kelvane {
namespace {

TEST(KeySorterTest, AgreesWithAPlainSortByTheNtxComparison) {
  struct Case {
    int key_size;
    size_t count;
    int alphabet;       // distinct bytes per position: few give long runs of equal first bytes
    size_t blanks = 0;  // leading blanks of every key
  };
  const Case cases[] = {{3, 5000, 4},  {8, 5000, 3},       {16, 20000, 2},  {16, 3000, 40},
                        {40, 5000, 3}, {24, 20000, 3, 12}, {30, 8000, 2, 9}};
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE("key size " + std::to_string(c.key_size) + (descending ? " desc" : " asc"));
      std::vector<std::pair<std::string, uint32_t>> entries;
      for (size_t i = 0; i < c.count; ++i) {
        // Mostly full keys; some shorter (space-padded, prefixes of others), some with a zero
        // byte or a byte above 0x7F.
        std::string key(1 + rng() % c.key_size, ' ');
        for (char& ch : key) ch = static_cast<char>('A' + rng() % c.alphabet);
        if (rng() % 20 == 0) key[rng() % key.size()] = static_cast<char>(rng() % 2 ? 0 : 0xE9);
        key = std::string(c.blanks, ' ').append(key).substr(0, static_cast<size_t>(c.key_size));
        entries.emplace_back(key, static_cast<uint32_t>(1 + rng() % 1000000));
      }
      for (bool unique : {false, true}) {
        KeySorter sorter(c.key_size, descending);
        for (const auto& [key, record] : entries) sorter.Add(key, record);
        sorter.Sort();
        if (unique) sorter.DropEqualKeys();

        auto expected = entries;
        std::stable_sort(expected.begin(), expected.end(), [&](const auto& a, const auto& b) {
          int r = NtxIndex::CompareKeys(a.first, b.first);
          if (descending) r = -r;
          return r != 0 ? r < 0 : a.second < b.second;
        });
        if (unique) {
          expected.erase(std::unique(expected.begin(), expected.end(),
                                     [](const auto& a, const auto& b) {
                                       return NtxIndex::CompareKeys(a.first, b.first) == 0;
                                     }),
                         expected.end());
        }
        ASSERT_EQ(sorter.Size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
          std::string padded = expected[i].first;
          padded.resize(static_cast<size_t>(c.key_size), ' ');
          ASSERT_EQ(sorter.Key(i), padded) << "at " << i << (unique ? " unique" : "");
          ASSERT_EQ(sorter.Record(i), expected[i].second) << "at " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvane
