/*
 * Converts between calendar dates, Julian day numbers and two text forms: the eight characters
 * stored in a table and the day/month/year text people type. Both parsers check the shape of the
 * text first, then the calendar, and only then compute a day number. They differ on impossible
 * dates: stored text yields a fixed substitute day, while typed text is refused.
 */
#include "platform/dbfdate.h"

#include <cstdio>

#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane {

namespace {

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Empty text is not a number, which is what makes ParseDisplay refuse a missing part such as
  // "1//2024".
  return !s.empty();
}

// The text must already have passed AllDigits and be short enough for an int; the callers here
// pass at most four digits.
int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

int DbfDate::DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero days makes IsValid fail for a month out of range, whatever the day, and guards the array
  // index.
  if (month < 1 || month > 12) return 0;
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

bool DbfDate::IsValid(int year, int month, int day) {
  return year >= 1 && year <= 9999 && day >= 1 && day <= DaysInMonth(year, month);
}

// Fliegel and Van Flandern's conversion for the Gregorian calendar.
int64_t DbfDate::ToJulian(int year, int month, int day) {
  // Years are counted from March: a is 1 for January and February, which then belong to the year
  // before, so a leap day falls at the end of the year.
  int64_t a = (14 - month) / 12;
  int64_t y = static_cast<int64_t>(year) + 4800 - a;
  int64_t m = month + 12 * a - 3;
  // (153 * m + 2) / 5 is the number of days before month m, with March as 0: 0, 31, 61 and so on.
  // For 30 December 1899, y is 6699 and m is 9: 30 + 275 + 2445135 + 1674 - 66 + 16 - 32045 =
  // 2415019.
  return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

// Undoes ToJulian by peeling off centuries (b), years (d) and months from March (m), leaving days
// in c and e. For 2415019: b = 66, c = 36463, d = 99, e = 304 and m = 9, giving 30 December 1899.
// When m is 10 or 11, m / 10 moves January and February into the next year.
CalendarDate DbfDate::FromJulian(int64_t julian) {
  int64_t a = julian + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t d = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * d / 4;
  int64_t m = (5 * e + 2) / 153;
  CalendarDate out;
  out.day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  out.month = static_cast<int>(m + 3 - 12 * (m / 10));
  out.year = static_cast<int>(100 * b + d - 4800 + m / 10);
  return out;
}

std::string DbfDate::ToDbfText(int64_t julian) {
  if (julian <= 0) return std::string(8, ' ');
  CalendarDate d = FromJulian(julian);
  // A day before 1 January of year 1 has no YYYYMMDD form (the year would need a sign and the
  // text would not fit the 8 bytes of a D field or an index key): it is stored as no date.
  if (d.year < 1) return std::string(8, ' ');
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.year % 10000, d.month, d.day);
  return buf;
}

std::optional<int64_t> DbfDate::FromDbfText(std::string_view text) {
  // Must precede the calendar check: eight zeros are all digits and would otherwise come back as
  // 30 December 1899 instead of the empty date.
  if (IsBlank(text) || text == "00000000") return 0;
  if (text.size() != 8 || !AllDigits(text)) return std::nullopt;
  int y = Digits(text.substr(0, 4)), m = Digits(text.substr(4, 2)), d = Digits(text.substr(6, 2));
  // The substitute is a real, positive day number, so callers cannot tell "20230230" from a stored
  // 30 December 1899.
  if (!IsValid(y, m, d)) return k18991230;
  return ToJulian(y, m, d);
}

std::string DbfDate::ToDisplay(int64_t julian) {
  if (julian <= 0) return {};
  CalendarDate d = FromJulian(julian);
  return FormatDate(DateTime{d.year, d.month, d.day});
}

std::optional<int64_t> DbfDate::ParseDisplay(std::string_view text) {
  std::string_view t = Trim(text);
  if (t.empty()) return 0;
  size_t s1 = t.find('/');
  if (s1 == std::string_view::npos) return std::nullopt;
  size_t s2 = t.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  std::string_view ds = t.substr(0, s1), ms = t.substr(s1 + 1, s2 - s1 - 1), ys = t.substr(s2 + 1);
  // A third "/" ends up in the year part and is refused here.
  if (!AllDigits(ds) || !AllDigits(ms) || !AllDigits(ys)) return std::nullopt;
  if (ds.size() > 2 || ms.size() > 2 || ys.size() > 4) return std::nullopt;
  int d = Digits(ds), m = Digits(ms), y = Digits(ys);
  // With 2025 as the current year, base is 1975: "80" becomes 1980 and stays, while "24" becomes
  // 1924, falls below base and moves to 2024. Years of three or four digits are taken literally.
  if (ys.size() <= 2) {
    int current = Now().year;
    int base = current - 50;  // the century window: [current - 50, current + 49]
    y += base - base % 100;
    if (y < base) y += 100;
  }
  if (!IsValid(y, m, d)) return std::nullopt;
  return ToJulian(y, m, d);
}

}  // namespace kelvane
