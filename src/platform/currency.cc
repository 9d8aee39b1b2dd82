/*
 * Does fixed-point arithmetic on a signed 64-bit count of 1/10,000. Text is scaled digit by digit
 * without passing through a double, so decimal input stays exact up to the rounding of its fifth
 * decimal. Sums use checked 64-bit operations, while products are formed in 128 bits and brought
 * back to scale by one shared rounding division. Results that do not fit raise EConvertError
 * instead of wrapping.
 */
#include "platform/currency.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/errors.h"
#include "platform/strutil.h"

namespace kelvane {

namespace {

[[noreturn]] void Invalid(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

[[noreturn]] void OutOfRange() { throw EConvertError("Amount out of range"); }

}  // namespace

Currency Currency::Parse(std::string_view original) {
  std::string_view text = Trim(original);
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;  // all mantissa digits, decimal point removed
  int point = -1;      // digits before the decimal point
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else if (c == '.' && point < 0) {
      // Only the position is kept: "12.5" gives digits "125" and point 2. A second point ends the
      // loop and is refused by the check for leftover text.
      point = static_cast<int>(digits.size());
    } else {
      break;
    }
  }
  if (digits.empty()) Invalid(original);
  if (point < 0) point = static_cast<int>(digits.size());
  long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    // An "e" needs something after it and its sign. A non-digit there passes this test but stops
    // the next loop, and the leftover check refuses it.
    if (i >= text.size()) Invalid(original);
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      // Further digits are still consumed but no longer added, so a very long exponent cannot
      // overflow; the value stays below 1,000,000.
      if (exponent < 100000) exponent = exponent * 10 + (text[i] - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) Invalid(original);

  // The value is 0.<digits> shifted so that `whole` digits stand before the point, scaled by
  // 10,000. Keep the integer part and round on the first dropped digit.
  long whole = point + exponent + 4;
  __int128 magnitude = 0;
  const __int128 limit = std::numeric_limits<int64_t>::max();
  // For "12.345678", point 2 gives whole 6: the loop builds 123456, then digits[6], a 7, rounds it
  // up to 123457, or 12.3457. When whole exceeds the digits, zeros are appended: "1.5e2" has whole
  // 7 and gives 1500000, or 150.
  for (long k = 0; k < whole; ++k) {
    int d = k < static_cast<long>(digits.size()) ? digits[k] - '0' : 0;
    magnitude = magnitude * 10 + d;
    // Checked at each step, so the magnitude is at most the 64-bit limit before the next
    // multiplication and cannot overflow 128 bits.
    if (magnitude > limit) Invalid(original);
  }
  // A whole of 0 can still round up: "5e-5" keeps no digit, but its first dropped digit is 5, so
  // the result is 0.0001. A negative whole means the value is below half a unit, and it becomes 0.
  if (whole >= 0 && whole < static_cast<long>(digits.size()) && digits[whole] >= '5') ++magnitude;
  // Rounding up may have just passed the limit.
  if (magnitude > limit) Invalid(original);
  int64_t raw = static_cast<int64_t>(magnitude);
  return Currency(negative ? -raw : raw);
}

Currency Currency::FromDouble(double value) {
  double scaled = std::round(value * kScale);  // std::round rounds half away from zero
  // The bound lies a little below 2^63, and the test comes before the cast because converting an
  // infinite, NaN or too large double to an integer is undefined.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2e18) {
    OutOfRange();
  }
  return Currency(static_cast<int64_t>(scaled));
}

Currency Currency::operator+(Currency o) const {
  int64_t sum = 0;
  if (__builtin_add_overflow(raw_, o.raw_, &sum)) OutOfRange();
  return Currency(sum);
}

Currency Currency::operator-(Currency o) const {
  int64_t difference = 0;
  if (__builtin_sub_overflow(raw_, o.raw_, &difference)) OutOfRange();
  return Currency(difference);
}

// Goes through the checked subtraction because the lowest 64-bit value has no positive
// counterpart; negating it raises.
Currency Currency::operator-() const { return Currency() - *this; }

// Needs d > 0. Rounding works on the magnitude and the sign is put back last, so halves move away
// from zero on both sides: 5000 / 10000 gives 1 and -5000 / 10000 gives -1.
Currency Currency::Divided(__int128 n, __int128 d) {
  __int128 magnitude = n < 0 ? -n : n;
  __int128 q = magnitude / d;
  if ((magnitude % d) * 2 >= d) ++q;
  if (q > std::numeric_limits<int64_t>::max()) OutOfRange();
  return Currency(static_cast<int64_t>(n < 0 ? -q : q));
}

Currency Currency::operator*(Currency o) const {
  // Both raw values carry the factor 10,000, so the product carries it twice and one is divided
  // out.
  return Divided(static_cast<__int128>(raw_) * o.raw_, kScale);
}

Currency Currency::LessPercent(Currency percent) const {
  // raw x (1,000,000 - percent raw) / 1,000,000: the percentage has four decimals. Both factors
  // stay below 2^64, so the product fits 128 bits.
  const __int128 whole = static_cast<__int128>(kScale) * 100;
  // 10 per cent off 20 is 200000 x (1000000 - 100000) / 1000000 = 180000, or 18. Multiplying first
  // means a single rounding at the end.
  return Divided(static_cast<__int128>(raw_) * (whole - percent.raw_), whole);
}

std::string Currency::ToString() const {
  // Negated as unsigned, which is defined even for the lowest 64-bit value.
  uint64_t magnitude = raw_ < 0 ? 0 - static_cast<uint64_t>(raw_) : static_cast<uint64_t>(raw_);
  // The sign comes from the raw value, since the integer part of -0.0001 is 0 and would lose it.
  std::string out = raw_ < 0 ? "-" : "";
  out += std::to_string(magnitude / kScale);
  uint64_t frac = magnitude % kScale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Leading zeros must be restored before trailing ones go: raw 10500 leaves 500, padded to
    // "0500" and trimmed to "05", giving "1.05".
    f.insert(0, 4 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace kelvane
