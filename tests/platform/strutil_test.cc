/*
 * Covers the text helpers and the Currency type that token parsing shares its scale with. The
 * token functions take their string by reference and cut the token they return off its front, so
 * repeated calls walk through a message field by field. Amounts are 64-bit integers counting
 * ten-thousandths, which makes sums exact and turns rounding and overflow into cases of their own.
 * Letter case follows single-byte Windows-1252, not UTF-8.
 */
#include "platform/strutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "platform/currency.h"
#include "platform/errors.h"

namespace kelvane {
namespace {

TEST(NextToken, SplitsAtSeparatorAndKeepsEmptyFields) {
  // The literal is broken after \xA6 because a hex escape takes in every hex digit that follows,
  // so "\xA6100" would be one oversized escape.
  std::string text =
      "TABLE\xA6\xA6"
      "100\xA6";
  EXPECT_EQ(NextToken(text), "TABLE");
  EXPECT_EQ(NextToken(text), "");
  EXPECT_EQ(NextToken(text), "100");
  // The separator goes with its token, so a trailing one leaves an empty text.
  EXPECT_EQ(text, "");
  // Without a separator the whole text is the token and the text becomes empty.
  std::string single = " abc ";
  EXPECT_EQ(NextToken(single), " abc ");
  EXPECT_TRUE(single.empty());
}

TEST(NextToken, UpperTrimsAndCapitalises) {
  std::string text =
      " trsum\xA6"
      "100";
  EXPECT_EQ(NextTokenUpper(text), "TRSUM");
  EXPECT_EQ(text, "100");
  std::string accented = "\xE9t\xE9\xFF";  // été with ÿ
  EXPECT_EQ(NextTokenUpper(accented), "\xC9T\xC9\x9F");
}

// The raw value is the amount times 10000: 1.23456 gives 12345.6 and rounds to 12346, while
// -0.00005 gives -0.5 and rounds to -1. An empty field counts as zero.
TEST(TokenAmount, ReadsFourDecimalsRoundedHalfAwayFromZero) {
  struct Case {
    const char* text;
    int64_t raw;
  } cases[] = {
      {"1.23456", 12346}, {"", 0},          {" 7 ", 70000},      {"-0.00005", -1},
      {"0.00004", 0},     {"12.5", 125000}, {"-3", -30000},      {"1E2", 1000000},
      {".5", 5000},       {"2.", 20000},    {"+1.00015", 10002}, {"-1.00015", -10002},
  };
  for (const Case& c : cases) {
    std::string text = std::string(c.text) + "\xA6rest";
    EXPECT_EQ(TokenAmount(text), c.raw) << c.text;
    EXPECT_EQ(text, "rest");
  }
}

TEST(TokenAmount, NonNumberRaisesConversionError) {
  // The last entry is a well-formed number but too large: times 10000 it is about 1e21, beyond the
  // 9.2e18 an int64_t holds. It gets the same message as the malformed ones.
  for (const char* bad : {"abc", "1.2.3", "1,5", "--1", "1e", "99999999999999999"}) {
    std::string text = bad;
    try {
      TokenAmount(text);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const EConvertError& e) {
      // The message quotes the token in capitals, so "abc" is reported as 'ABC'.
      EXPECT_EQ(std::string(e.what()),
                "'" + UpperCase(bad) + "' is not a valid floating point value");
    }
  }
}

TEST(Currency, AddsExactlyAndFormatsShortest) {
  Currency sum;
  // 0.1 is held as raw 1000, so ten additions give exactly 10000; binary doubles would drift.
  for (int i = 0; i < 10; ++i) sum += Currency::Parse("0.1");
  EXPECT_EQ(sum, Currency::Parse("1"));
  EXPECT_EQ(sum.ToString(), "1");
  EXPECT_EQ(Currency::Parse("12.50").ToString(), "12.5");
  EXPECT_EQ(Currency::Parse("-0.0001").ToString(), "-0.0001");
  EXPECT_EQ(Currency::Parse("0").ToString(), "0");
  EXPECT_EQ((Currency::Parse("2.5") * Currency::Parse("0.0003")).raw(), 8);  // 0.00075 -> 0.0008
  EXPECT_EQ(Currency::FromDouble(-2.00005).raw(), -20001);
}

TEST(Currency, ArithmeticOutOfRangeRaisesInsteadOfWrapping) {
  const Currency max = Currency::FromRaw(INT64_MAX);
  const Currency min = Currency::FromRaw(INT64_MIN);
  const Currency tiny = Currency::FromRaw(1);
  // The sums are wrapped in functions so that each one runs, and throws, inside the try block
  // below. Negating min is among them because INT64_MIN has no positive counterpart, and a
  // discount of -1% raises max by one percent.
  const std::function<Currency()> out_of_range[] = {
      [&] { return max + tiny; },
      [&] { return min - tiny; },
      [&] { return tiny - min; },
      [&] { return -min; },
      [&] { return max * Currency::Parse("1.0001"); },
      [&] { return max.LessPercent(Currency::Parse("-1")); },
      [&] {
        Currency sum = max;
        return sum += tiny;
      },
      [&] {
        Currency difference = min;
        return difference -= tiny;
      },
  };
  for (size_t i = 0; i < std::size(out_of_range); ++i) {
    try {
      out_of_range[i]();
      ADD_FAILURE() << "case " << i << " did not raise";
    } catch (const EConvertError& e) {
      EXPECT_STREQ(e.what(), "Amount out of range") << i;
    }
  }
  // Up to the edge the sums are exact; a discount of more than 100% makes a negative value.
  EXPECT_EQ((max - tiny) + tiny, max);
  // The two limits differ by one in magnitude, so their sum is raw -1.
  EXPECT_EQ(min + max, -tiny);
  // 12.5% of 10 is 1.25, which leaves 8.75.
  EXPECT_EQ(Currency::Parse("10").LessPercent(Currency::Parse("12.5")), Currency::Parse("8.75"));
  EXPECT_EQ(Currency::Parse("10").LessPercent(Currency::Parse("150")), Currency::Parse("-5"));
  EXPECT_EQ(Currency::Parse("0.0003").LessPercent(Currency::Parse("50")).raw(), 2);  // 1.5 -> 2
}

TEST(TextHelpers, BeforeAfterPadBlankMatch) {
  EXPECT_EQ(TextBefore("KP1.L01", "."), "KP1");
  EXPECT_EQ(TextAfter("KP1.L01", "."), "L01");
  // With no separator both helpers return an empty text, whereas NextToken returns the whole of
  // it.
  EXPECT_EQ(TextBefore("KP1", "."), "");
  EXPECT_EQ(TextAfter("KP1", "."), "");
  EXPECT_EQ(PadLeft("7", 3, '0'), "007");
  EXPECT_EQ(PadRight("ab", 4, '.'), "ab..");
  EXPECT_EQ(PadLeft("12345", 3, '0'), "12345");  // a longer text stays as it is
  EXPECT_EQ(PadRight("12345", 3), "12345");
  EXPECT_TRUE(IsBlank(" \t\r\n"));
  EXPECT_TRUE(IsBlank(""));
  EXPECT_FALSE(IsBlank(" x "));
  // The result is the index in the list, found without regard to case; only a whole word counts,
  // so GETX gives -1.
  EXPECT_EQ(MatchToken("get", {"ALL", "GET", "SET"}), 1);
  EXPECT_EQ(MatchToken("GETX", {"ALL", "GET"}), -1);
}

TEST(CaseMapping, FollowsWindows1252LetterPairs) {
  // No single offset fits: \xE0 drops by 0x20 to \xC0, \x9A by 0x10 to \x8A, and \xFF goes to
  // \x9F. Subtracting 0x20 throughout would turn \xF7 into \xD7, the multiplication sign.
  EXPECT_EQ(UpperCase("abc\xE0\xFE\xF7\x9A\x9C\x9E\xFF\xDF\xB5"),
            "ABC\xC0\xDE\xF7\x8A\x8C\x8E\x9F\xDF\xB5");  // ÷, ß and µ have no capital
  EXPECT_EQ(LowerCase("ABC\xC0\xDE\xD7\x8A\x8C\x8E\x9F"), "abc\xE0\xFE\xD7\x9A\x9C\x9E\xFF");
  EXPECT_TRUE(SameText("Trsum100.DBF", "TRSUM100.dbf"));
}

TEST(TFieldFinder, FindsByExactCaseSensitiveName) {
  // "ID" and "Id" are separate fields here, so a finder that ignored case could not tell positions
  // 1 and 3 apart.
  TFieldFinder finder({"NAME", "ID", "VALUE", "Id"});
  EXPECT_EQ(finder.Find("VALUE"), 2);
  EXPECT_EQ(finder.Find("ID"), 1);
  EXPECT_EQ(finder.Find("Id"), 3);
  EXPECT_EQ(finder.Find("name"), -1);
  EXPECT_EQ(finder.Find(""), -1);
}

}  // namespace
}  // namespace kelvane
