#pragma once
// The fixed number and date texts of the system. They never depend on the machine's locale:
// decimal point ".", short date "dd/mm/yyyy", long time "hh:nn:ss".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

// Shortest general form with up to 15 significant digits: "12.5", "0", "-3", "1E20",
// "1.5E-6" (scientific when the value is below 0.00001 or has more than 15 integer digits).
std::string FormatFloat(double value);

// `value` with exactly `decimals` decimals into `out` ("12.50", "-0.25", "3"), rounded half away
// from zero on the decimal digits of the value: the shortest decimal text that reads back as the
// same double. So 1.005 (stored as 1.00499999999999989...) gives "1.01" at two decimals, as an
// xBase program prints it, and 0.1 + 0.2 (0.30000000000000004) gives "0.30". Every number the
// system turns into fixed-point text (STR, STRZERO, numeric index keys, N and F fields) goes
// through here. A value that is not finite leaves `out` empty and gives false.
bool FormatFixed(double value, int decimals, std::string& out);

// Decimal text with ".", optional sign and exponent, surrounding blanks allowed.
std::optional<double> TryParseFloat(std::string_view text);
// As TryParseFloat; a failure raises EConvertError ("'<text>' is not a valid floating point
// value").
double ParseFloat(std::string_view text);
// Whole decimal number; a failure raises EConvertError ("'<text>' is not a valid integer value").
int64_t ParseInt(std::string_view text);
std::optional<int64_t> TryParseInt(std::string_view text);

struct DateTime {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

DateTime Now();  // local time of the machine

std::string FormatDate(const DateTime& t);       // "dd/mm/yyyy"
std::string FormatTime(const DateTime& t);       // "hh:nn:ss"
std::string FormatTimestamp(const DateTime& t);  // "yyyy-mm-dd hh:nn:ss"
std::string FormatHhnn(const DateTime& t);       // "hhnn"

}  // namespace kelvane
