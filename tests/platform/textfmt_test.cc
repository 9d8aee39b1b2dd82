/*
 * Checks the number and date text helpers against fixed expected strings and day numbers. Numbers
 * are formatted with a point whatever the process locale, and parsing takes plain decimal text
 * only. Dates travel as Julian day numbers between calendar fields, the eight-character stored
 * form and the day/month/year display form, with 0 standing for no date. The tests share no data,
 * but the locale is process-wide, so the test that changes it must put it back.
 */
#include "platform/textfmt.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <string>

#include "platform/dbfdate.h"
#include "platform/errors.h"

namespace kelvane {
namespace {

TEST(FormatFloat, ShortestGeneralFormWithPoint) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {12.5, "12.5"},
      {0.0, "0"},
      {-0.0, "0"},
      {100, "100"},
      {-3.25, "-3.25"},
      {0.1 + 0.2, "0.3"},
      {1e20, "1E20"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {0.00001, "0.00001"},
      {0.000001, "1E-6"},
      {1.5e-7, "1.5E-7"},
      {2.0 / 3.0, "0.666666666666667"},
  };
  // A comma locale must not change anything.
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  // At most 15 significant digits are kept: 0.1 + 0.2 is 0.30000000000000004 as a double and
  // prints as 0.3. A whole number of 15 digits stays plain, while 1e15 needs a sixteenth and turns
  // to exponent form.
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.value), c.text) << c.value;
  std::setlocale(LC_NUMERIC, "C");
}

// Rounded half away from zero on the shortest decimal text of the double, not on its binary
// value: 1.005 and 2.675 lie just below their halves in binary.
TEST(FormatFixed, RoundsTheDecimalDigits) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {1.005, 2, "1.01"},
      {2.675, 2, "2.68"},
      {-1.005, 2, "-1.01"},
      {0.1 + 0.2, 2, "0.30"},
      {0.1 + 0.2, 17, "0.30000000000000004"},
      {9.995, 2, "10.00"},
      {0.5, 0, "1"},
      {-0.5, 0, "-1"},
      {-0.004, 2, "0.00"},
      {-0.0, 1, "0.0"},
      {123.456, 0, "123"},
      {7, 3, "7.000"},
      {1e20, 1, "100000000000000000000.0"},
      {5e-324, 2, "0.00"},
  };
  std::string out;
  // A result that rounds to zero loses its sign, as -0.004 does, and a carry may add a digit:
  // 9.995 becomes 10.00.
  for (const Case& c : cases) {
    EXPECT_TRUE(FormatFixed(c.value, c.decimals, out));
    EXPECT_EQ(out, c.text) << c.value << " " << c.decimals;
  }
  // The last case left "0.00" in out, so the empty text below shows that a failed call clears it.
  EXPECT_FALSE(FormatFixed(std::numeric_limits<double>::infinity(), 2, out));
  EXPECT_EQ(out, "");
}

TEST(ParseNumbers, AcceptsDecimalTextOnly) {
  EXPECT_DOUBLE_EQ(ParseFloat(" 12.5 "), 12.5);
  EXPECT_DOUBLE_EQ(ParseFloat("+1e3"), 1000);
  EXPECT_DOUBLE_EQ(ParseFloat("-.5"), -0.5);
  // The C library's strtod would take inf, nan and 0x10, so these cases pin a narrower grammar.
  for (const char* bad : {"", "abc", "1,5", "inf", "nan", "0x10", "1 2"}) {
    EXPECT_FALSE(TryParseFloat(bad).has_value()) << bad;
  }
  EXPECT_THROW(ParseFloat("x"), EConvertError);
  EXPECT_EQ(ParseInt(" 42 "), 42);
  EXPECT_THROW(ParseInt("4.2"), EConvertError);
}

TEST(DateTexts, FixedFormats) {
  DateTime t{2026, 3, 7, 9, 5, 2};
  EXPECT_EQ(FormatDate(t), "07/03/2026");
  EXPECT_EQ(FormatTime(t), "09:05:02");
  EXPECT_EQ(FormatTimestamp(t), "2026-03-07 09:05:02");
  EXPECT_EQ(FormatHhnn(t), "0905");
}

TEST(DbfDate, JulianDayNumbers) {
  EXPECT_EQ(DbfDate::ToJulian(1899, 12, 30), 2415019);
  EXPECT_EQ(DbfDate::ToJulian(2000, 1, 1), 2451545);
  EXPECT_EQ(DbfDate::ToJulian(-4713, 11, 24), 0);  // 1 January 4713 BC, Julian calendar
  // Round trip over four centuries, leap days included.
  for (int64_t j = DbfDate::ToJulian(1900, 1, 1); j < DbfDate::ToJulian(2300, 1, 1); j += 7) {
    CalendarDate d = DbfDate::FromJulian(j);
    // ASSERT stops at the first bad day; EXPECT could report some twenty thousand.
    ASSERT_TRUE(DbfDate::IsValid(d.year, d.month, d.day)) << j;
    ASSERT_EQ(DbfDate::ToJulian(d), j);
  }
  EXPECT_EQ(DbfDate::FromJulian(DbfDate::ToJulian(2024, 2, 29)), (CalendarDate{2024, 2, 29}));
  EXPECT_FALSE(DbfDate::IsValid(1900, 2, 29));
  EXPECT_TRUE(DbfDate::IsValid(2000, 2, 29));
}

TEST(DbfDate, StoredAndDisplayTexts) {
  int64_t j = DbfDate::ToJulian(2026, 12, 15);
  EXPECT_EQ(DbfDate::ToDbfText(j), "20261215");
  EXPECT_EQ(DbfDate::ToDbfText(0), "        ");
  EXPECT_EQ(DbfDate::ToDbfText(-5), "        ");
  // Days before year 1 have no YYYYMMDD form: stored as no date rather than "-4712...".
  EXPECT_EQ(DbfDate::ToDbfText(DbfDate::ToJulian(1, 1, 1)), "00010101");
  EXPECT_EQ(DbfDate::ToJulian(1, 1, 1), 1721426);
  EXPECT_EQ(DbfDate::ToDbfText(DbfDate::ToJulian(1, 1, 1) - 1), "        ");
  // A positive day number is not enough: day 365 still falls in year -4712.
  EXPECT_EQ(DbfDate::ToDbfText(365), "        ");
  EXPECT_EQ(DbfDate::FromDbfText("20261215"), j);
  EXPECT_EQ(DbfDate::FromDbfText("        "), 0);
  EXPECT_EQ(DbfDate::FromDbfText("00000000"), 0);
  // Eight digits naming an impossible day give this fixed date, while text of the wrong shape
  // gives nullopt. ParseDisplay below answers nullopt for both.
  EXPECT_EQ(DbfDate::FromDbfText("20260931"), DbfDate::k18991230);  // 31 September
  EXPECT_EQ(DbfDate::FromDbfText("2026121"), std::nullopt);
  EXPECT_EQ(DbfDate::FromDbfText("15/12/26"), std::nullopt);
  EXPECT_EQ(DbfDate::ToDisplay(j), "15/12/2026");
  EXPECT_EQ(DbfDate::ToDisplay(0), "");
  EXPECT_EQ(DbfDate::ParseDisplay("15/12/2026"), j);
  EXPECT_EQ(DbfDate::ParseDisplay("5/1/2026"), DbfDate::ToJulian(2026, 1, 5));
  EXPECT_EQ(DbfDate::ParseDisplay(""), 0);
  for (const char* bad : {"31/9/2026", "2026-12-15", "1/2", "a/b/c", "1/13/2026", "001/1/2026"}) {
    EXPECT_EQ(DbfDate::ParseDisplay(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace kelvane
