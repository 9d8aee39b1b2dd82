#pragma once
// Dates as the table engine and the expression language see them: a Julian day number
// (1 January 4713 BC = 0, so 30 December 1899 = 2,415,019; proleptic Gregorian calendar).
// A day number <= 0 is the empty date. In a DBF a date is stored as 8 characters YYYYMMDD,
// the empty date as 8 spaces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

struct CalendarDate {
  int year = 0, month = 0, day = 0;
  bool operator==(const CalendarDate&) const = default;
};

class DbfDate {
 public:
  static constexpr int64_t k18991230 = 2415019;  // day 0 of the program side's date-time

  static bool IsValid(int year, int month, int day);
  // REQUIRES: IsValid(year, month, day) or at least month in 1..12.
  static int64_t ToJulian(int year, int month, int day);
  static int64_t ToJulian(const CalendarDate& d) { return ToJulian(d.year, d.month, d.day); }
  // REQUIRES: julian > 0.
  static CalendarDate FromJulian(int64_t julian);

  // "YYYYMMDD", always 8 characters; 8 spaces for the empty date and for days before year 1.
  static std::string ToDbfText(int64_t julian);
  // 8 digits as year, month, day. Returns nullopt for text that is not 8 digits; an impossible
  // date gives 2,415,019 (30 December 1899); 8 spaces or "00000000" give 0.
  static std::optional<int64_t> FromDbfText(std::string_view text);

  // The display date "dd/mm/yyyy"; empty text for the empty date.
  static std::string ToDisplay(int64_t julian);
  // A date in the order day/month/year with "/" between the parts ("d/m/y"); one or two digits
  // for day and month, a two-digit year is taken within 50 years of the current year. Blank
  // text is the empty date (0). Anything else gives nullopt.
  static std::optional<int64_t> ParseDisplay(std::string_view text);

  static int DaysInMonth(int year, int month);
};

}  // namespace kelvane
