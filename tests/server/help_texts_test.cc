/*
 * Checks the layout and some exact lines of the help screens, each handled as a sequence of
 * strings. A table of cases runs every listed screen through one walk: opening TEXT line, title,
 * legend, command lines and closing TEXT line, with the commands counted on the way. A second test
 * looks up single lines, where one changed character is a failure.
 */
#include "server/help_texts.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

const std::string kS = "\xA6";

struct ScreenCase {
  const char* name;
  HelpScreen screen;
  std::vector<std::string> legend;
  std::string prefix;  // every command line begins with it
  size_t commands;
};

TEST(HelpTexts, EveryScreenHasTheLayout) {
  const std::string blank = "{} - Indicates parameters that may be left blank";
  ScreenCase cases[] = {
      {"general",
       HelpGeneral(),
       {"[] - Indicate optional extra parameters",
        "* - Replace the * with HELP to see further help"},
       "",
       16},
      {"table", HelpTable("100"), {blank}, "TABLE" + kS + "100" + kS, 20},
      {"trsum", HelpTrsum("100"), {blank}, "TRSUM" + kS + "100" + kS, 5},
      {"clerk", HelpClerk("001"), {}, "CLERK" + kS + "001" + kS, 3},
      {"store", HelpStore("100"), {}, "STORE" + kS + "100" + kS, 9},
      {"stock", HelpStock("01_"), {blank}, "STOCK" + kS + "01_" + kS, 1},
      {"dbf", HelpDbf(), {"[] - Indicates parameters that may be left blank"}, "DBF" + kS, 3},
  };
  for (const ScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HelpScreen& s = c.screen;
    // An ASSERT, since the fixed indexes below would run off a shorter screen; with two legend
    // lines they reach s[5].
    ASSERT_GT(s.size(), 6u);
    EXPECT_EQ(s[0], "TEXT");
    EXPECT_EQ(s[1], "");
    EXPECT_EQ(s[2], "Available Commands");
    for (size_t i = 0; i < c.legend.size(); ++i) EXPECT_EQ(s[3 + i], c.legend[i]);
    EXPECT_EQ(s[3 + c.legend.size()], "");  // the CLERK screen: straight to the empty line
    EXPECT_EQ(s[s.size() - 2], "");
    EXPECT_EQ(s.back(), kS + "TEXT");
    // Between the header and the footer: command lines and indented description lines.
    size_t commands = 0;
    // With one legend line the body starts at index 5, after three header lines, the legend and an
    // empty line. The bound i + 2 < size() stops before the last two lines.
    for (size_t i = 4 + c.legend.size(); i + 2 < s.size(); ++i) {
      if (s[i].rfind("  ", 0) == 0) continue;  // description (4 or 8) or DBF field lines (2)
      EXPECT_EQ(s[i].rfind(c.prefix, 0), 0u) << s[i];
      ++commands;
    }
    EXPECT_EQ(commands, c.commands);
  }
}

TEST(HelpTexts, ExactLines) {
  HelpScreen general = HelpGeneral();
  // Compares whole lines, so the indentation of a description line has to match too.
  auto has = [](const HelpScreen& s, const std::string& line) {
    return std::find(s.begin(), s.end(), line) != s.end();
  };
  EXPECT_TRUE(has(general, "GLOBAL" + kS + "TRANS"));
  EXPECT_TRUE(has(general, "    Get the next transaction number - 9 digits"));
  EXPECT_TRUE(has(general, "VERS" + kS + "[Client Version]"));
  EXPECT_TRUE(has(HelpStock("01_"), "STOCK" + kS + "01_" + kS + "HELP"));
  EXPECT_TRUE(has(HelpDbf(), "  [FIELDS" + kS + "field1[" + kS + "field2[etc]]]"));
  EXPECT_TRUE(has(HelpTrsum("100"), "        " + kS + "DATA"));
  EXPECT_TRUE(has(HelpTable("100"), "TABLE" + kS + "100" + kS + "SET" + kS + "XXX" + kS + "{ID}" +
                                        kS + "{STAT}" + kS + "{STATX}" + kS + "{RESVD}" + kS +
                                        "{VALUE}"));
}

}  // namespace
}  // namespace kelvane
