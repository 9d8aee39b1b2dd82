#pragma once
// Money and quantities of the store services: a 64-bit count of 1/10,000, parsed exactly from
// decimal text and added without rounding error.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane {

class Currency {
 public:
  static constexpr int64_t kScale = 10000;

  constexpr Currency() = default;
  static constexpr Currency FromRaw(int64_t raw) { return Currency(raw); }
  // Decimal text with "." as decimal point, optional sign and exponent, surrounding blanks
  // allowed; rounded half away from zero to four decimals. Empty or malformed text and values
  // out of range raise EConvertError ("'<text>' is not a valid floating point value").
  static Currency Parse(std::string_view text);
  // Rounded half away from zero; out of range raises EConvertError.
  static Currency FromDouble(double value);

  constexpr int64_t raw() const { return raw_; }
  double ToDouble() const { return static_cast<double>(raw_) / kScale; }
  // Shortest decimal text: "12.5", "0", "-0.0001".
  std::string ToString() const;

  // Sums, differences and products that leave the range raise EConvertError ("Amount out of
  // range"): an amount from a terminal can be any number the text allows, and a wrapped total
  // would be written as if it were right.
  Currency operator+(Currency o) const;
  Currency operator-(Currency o) const;
  Currency operator-() const;
  Currency& operator+=(Currency o) { return *this = *this + o; }
  Currency& operator-=(Currency o) { return *this = *this - o; }
  // Product rounded half away from zero to four decimals.
  Currency operator*(Currency o) const;
  // The amount less `percent` per cent of it (a line discount), rounded half away from zero.
  Currency LessPercent(Currency percent) const;
  constexpr auto operator<=>(const Currency&) const = default;

 private:
  constexpr explicit Currency(int64_t raw) : raw_(raw) {}
  // The rounded quotient of `n` by `d` as an amount; out of range raises.
  static Currency Divided(__int128 n, __int128 d);
  int64_t raw_ = 0;
};

}  // namespace kelvane
