/*
 * Converts numbers and clock times to text and back. Numbers go through std::to_chars and
 * std::from_chars, which ignore the locale; later steps only move or round digits as text, adding
 * no binary error. ParseFloat and ParseInt wrap the Try forms and raise where those return
 * nothing. The date functions print the DateTime fields as given, without checking their ranges.
 */
#include "platform/textfmt.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "platform/errors.h"
#include "platform/strutil.h"

namespace kelvane {

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Negative zero also compares equal to 0, so it never prints as "-0".
  if (value == 0) return "0";
  // 15 significant digits: d.dddddddddddddde[+-]x
  // (to_chars gives the digits printf's "%.14e" gives, without the cost of printf.)
  char buf[40];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, 14);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts the signed, zero-padded exponent, such as "+02".
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // The exponent is the one after rounding to 15 digits: 999999999999999.9 becomes 1E15, while
  // 123456789012345 (exponent 14) stays plain.
  if (exponent >= 15 || exponent < -5) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (exponent < 0) {
    // For 0.0125 the digits are "125" and the exponent is -2, so one zero goes between the point
    // and the digits.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    size_t whole = static_cast<size_t>(exponent) + 1;
    // Stripped zeros come back here: 1200 has digits "12" and four whole places. 12.5 has "125"
    // and two, so the point falls inside.
    if (digits.size() <= whole) {
      out += digits + std::string(whole - digits.size(), '0');
    } else {
      out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
  }
  return out;
}

bool FormatFixed(double value, int decimals, std::string& out) {
  out.clear();
  if (!std::isfinite(value)) return false;
  if (decimals < 0) decimals = 0;
  // The shortest fixed form of a double is at most 309 whole digits or 2 + 324 + sign.
  char buf[400];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return false;
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const bool negative = text[0] == '-';
  if (negative) text.remove_prefix(1);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const size_t dec = static_cast<size_t>(decimals);

  // "0" (room for a carry), the whole digits, exactly `dec` fraction digits.
  out.reserve(whole.size() + dec + 3);
  out.push_back('0');
  out.append(whole);
  out.append(frac.substr(0, std::min(frac.size(), dec)));
  out.append(dec - std::min(frac.size(), dec), '0');
  // The first dropped digit alone decides. 9.995 at two decimals is held as "0999"; the 5 carries
  // through the nines into the leading 0, giving "1000" and then "10.00".
  if (frac.size() > dec && frac[dec] >= '5') {
    for (size_t i = out.size(); i-- > 0;) {
      if (out[i] != '9') {
        ++out[i];
        break;
      }
      out[i] = '0';
    }
  }
  const size_t whole_len = 1 + whole.size();
  size_t skip = 0;  // leading zeros of the whole part, keeping one digit
  while (skip + 1 < whole_len && out[skip] == '0') ++skip;
  // Checked while `out` holds digits only. It keeps the sign off a value rounded to nothing:
  // -0.004 at two decimals gives "0.00".
  const bool zero = out.find_first_not_of('0') == std::string::npos;
  // The point goes in before the zeros are erased, because whole_len still counts them.
  if (dec > 0) out.insert(whole_len, 1, '.');
  out.erase(0, skip);
  if (negative && !zero) out.insert(0, 1, '-');
  return true;
}

std::optional<double> TryParseFloat(std::string_view text) {
  std::string_view t = Trim(text);
  // from_chars takes no leading plus sign, so it is removed here.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  // Only plain decimal forms: no "inf", "nan" or hexadecimal.
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return std::nullopt;
    }
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text must be used up: "1.5.2" stops at the second point and is refused, as is
  // "1E999", which no double can hold.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

double ParseFloat(std::string_view text) {
  if (auto v = TryParseFloat(text)) return *v;
  throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

std::optional<int64_t> TryParseInt(std::string_view text) {
  std::string_view t = Trim(text);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // "12.0" fails because reading stops at the point, and 9223372036854775808 because it exceeds
  // int64_t.
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return value;
}

int64_t ParseInt(std::string_view text) {
  if (auto v = TryParseInt(text)) return *v;
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

DateTime Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Taken from the same clock reading as the seconds, so both parts describe one instant.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  return DateTime{
      tm.tm_year + 1900,           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      static_cast<int>(ms.count())};
}

std::string FormatDate(const DateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.day, t.month, t.year);
  return buf;
}

// Milliseconds are dropped, not rounded: 23:59:59.999 prints as "23:59:59".
std::string FormatTime(const DateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return buf;
}

std::string FormatTimestamp(const DateTime& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string FormatHhnn(const DateTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d", t.hour, t.minute);
  return buf;
}

}  // namespace kelvane
