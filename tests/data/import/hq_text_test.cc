// The text of head-office import files: how a line falls into items, how a file falls into
// lines, and the change stamp of a PLU item.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/import/hq_importer.h"

namespace kelvane {
namespace {

using Items = std::vector<std::string>;
const std::string S = "\xA6";  // "¦"

TEST(HqImportText, LineSplitsIntoItems) {
  struct {
    std::string line;
    Items items;
  } cases[] = {
      {"a" + S + "b" + S + "c", {"a", "b", "c"}},
      // Blanks and control characters around items are dropped.
      {"  a \t" + S + "\x01 b " + S + " c  ", {"a", "b", "c"}},
      // A blank inside an unquoted item ends it: the rest is the next item.
      {"1" + S + "Hot Dog" + S + "3", {"1", "Hot", "Dog", "3"}},
      // Quoted: blanks and "¦" kept, a doubled quote is one quote.
      {"1" + S + "\" Hot " + S + " Dog \"" + S + "3", {"1", " Hot " + S + " Dog ", "3"}},
      {"\"Cola \"\"Zero\"\"\"" + S + "2", {"Cola \"Zero\"", "2"}},
      {"\"\"" + S + "x", {"", "x"}},
      // A quote inside an unquoted item is an ordinary byte.
      {"ab\"c" + S + "d", {"ab\"c", "d"}},
      // Text right after a closing quote is an item of its own.
      {"\"ab\"cd" + S + "e", {"ab", "cd", "e"}},
      // An unclosed quote runs to the end of the line.
      {"a" + S + "\"b c", {"a", "b c"}},
      // Empty items: between two "¦", before a leading one, after a final one.
      {"a" + S + S + "b", {"a", "", "b"}},
      {S + "a", {"", "a"}},
      {"a" + S, {"a", ""}},
      {"a" + S + S, {"a", "", ""}},
      // A final "¦" followed by blanks makes no empty item.
      {"a" + S + "  ", {"a"}},
      {"", {}},
      {" \t ", {}},
      // Windows-1252 letters are bytes like any other.
      {"Cr\xE8me" + S + "br\xFBl\xE9" + "e", {"Cr\xE8me", "br\xFBl\xE9" + std::string("e")}},
      // A NUL byte ends the line.
      {std::string("a") + S + "b" + std::string(1, '\0') + S + "c", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitImportLine(c.line), c.items) << c.line;
}

TEST(HqImportText, FileSplitsIntoLines) {
  struct {
    std::string text;
    Items lines;
  } cases[] = {
      {"h\r\na\r\nb\r\n", {"h", "a", "b"}},
      {"h\na\nb", {"h", "a", "b"}},
      {"h\ra\r\nb\n", {"h", "a", "b"}},
      {"h\r\n\r\nb\r\n", {"h", "", "b"}},
      {"", {}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitImportLines(c.text), c.lines) << c.text;
}

TEST(HqImportText, ChangeStampIsDateAndSecondOfTheDay) {
  struct {
    DateTime t;
    std::string stamp;
  } cases[] = {
      {{2016, 6, 21, 12, 0, 0, 0}, "2016062143200"},
      {{2016, 6, 21, 12, 0, 0, 499}, "2016062143200"},
      {{2016, 6, 21, 12, 0, 0, 500}, "2016062143201"},
      {{2026, 1, 2, 0, 0, 0, 0}, "2026010200000"},
      {{2026, 12, 31, 23, 59, 59, 0}, "2026123186399"},
  };
  for (const auto& c : cases) EXPECT_EQ(hq::ChangeStamp(c.t), c.stamp) << c.stamp;
}

}  // namespace
}  // namespace kelvane
