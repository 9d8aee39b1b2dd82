// The built-in functions of the expression language.
//
// Each function receives its arguments already evaluated (a missing argument is Empty) and
// checks their types itself: "%s needed for Argument %d of %s". A text result is written into
// the calling node's scratch buffer, or is a view of an argument's text, so the common key
// functions (UPPER, LTRIM, PADR, DTOS ...) allocate nothing once the buffer has grown.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "dbf/expr_node.h"
#include "platform/dbfdate.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"

namespace kelvane::expr_internal {

namespace {

using T = ExprType;

constexpr double kDescendBase = 5231808;  // DESCEND of a date: 5,231,808 - day number
constexpr double kLastDay = 5373484;      // 31 December 9999

// A date that has a calendar form; everything else (0, negative, the CTOD empty date 1E100)
// counts as the empty date.
bool IsRealDate(double julian) { return julian >= 1 && julian <= kLastDay; }

std::string_view TrimRightSpaces(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string_view TrimLeftSpaces(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return s.substr(i);
}

// A letter of Windows-1252: a byte with an upper- or lower-case partner.
bool IsLetterByte(char ch) { return UpperChar(ch) != LowerChar(ch); }

double Trunc(double v) { return std::isfinite(v) ? std::trunc(v) : 0; }

// A character count taken from a Number argument: 0 for anything below 1; a count above the
// text limit is refused.
size_t Count(FuncCall& c, double n, std::string_view what) {
  if (!(n >= 1)) return 0;
  size_t count = n > static_cast<double>(ExprEvaluator::kMaxTextLength)
                     ? ExprEvaluator::kMaxTextLength + 1
                     : static_cast<size_t>(n);
  Produce(*c.ctx, count, what);
  return count;
}

// "YYYYMMDD" of a real date into `out` without allocating.
void WriteDigits(double julian, std::string& out) {
  CalendarDate d = DbfDate::FromJulian(static_cast<int64_t>(std::floor(julian)));
  int y = d.year % 10000;
  char buf[8] = {static_cast<char>('0' + y / 1000),     static_cast<char>('0' + y / 100 % 10),
                 static_cast<char>('0' + y / 10 % 10),  static_cast<char>('0' + y % 10),
                 static_cast<char>('0' + d.month / 10), static_cast<char>('0' + d.month % 10),
                 static_cast<char>('0' + d.day / 10),   static_cast<char>('0' + d.day % 10)};
  out.assign(buf, 8);
}

ExprValue TextOf(std::string& s) { return ExprValue::Text(s); }

// ---- text ----------------------------------------------------------------------------------

// The Windows-1252 case mapping as two byte tables, taken once from UpperChar / LowerChar.
// The same for DESCEND of a text: every byte b becomes 256 - b.
struct CaseMaps {
  char upper[256], lower[256], descend[256];
  CaseMaps() {
    for (int i = 0; i < 256; ++i) {
      upper[i] = UpperChar(static_cast<char>(i));
      lower[i] = LowerChar(static_cast<char>(i));
      descend[i] = static_cast<char>(256 - i);
    }
  }
};

const CaseMaps& Maps() {
  static const CaseMaps maps;
  return maps;
}

ExprValue MapCase(FuncCall& c, const char (&map)[256]) {
  std::string_view s = c.Need(0, T::kText).text;
  Produce(*c.ctx, s.size(), c.name);
  c.scratch.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) c.scratch[i] = map[static_cast<unsigned char>(s[i])];
  return TextOf(c.scratch);
}

ExprValue Upper(FuncCall& c) { return MapCase(c, Maps().upper); }
ExprValue Lower(FuncCall& c) { return MapCase(c, Maps().lower); }

ExprValue RTrim(FuncCall& c) { return ExprValue::Text(TrimRightSpaces(c.Need(0, T::kText).text)); }
ExprValue LTrim(FuncCall& c) { return ExprValue::Text(TrimLeftSpaces(c.Need(0, T::kText).text)); }
ExprValue AllTrim(FuncCall& c) {
  return ExprValue::Text(TrimLeftSpaces(TrimRightSpaces(c.Need(0, T::kText).text)));
}

// The text form of any value, for the PAD functions.
std::string_view AsText(const ExprValue& v, std::string& buffer) {
  switch (v.type) {
    case T::kText:
    case T::kMemo:
      return v.text;
    case T::kNumber:
    case T::kInteger:
      buffer = FormatFloat(v.number);
      return buffer;
    case T::kDate:
    case T::kDateTime:
      buffer = IsRealDate(v.number) ? DbfDate::ToDisplay(static_cast<int64_t>(v.number))
                                    : std::string(10, ' ');
      return buffer;
    case T::kBoolean:
      return v.boolean ? "T" : "F";
    case T::kEmpty:
      break;
  }
  return {};
}

enum class Side { kLeft, kRight, kBoth };

ExprValue Pad(FuncCall& c, Side side) {
  if (!c.Has(0)) Fail("Value needed for Argument 1 of Pad");
  std::string_view text = AsText(c.args[0], c.node->scratch2);
  size_t width = Count(c, c.Need(1, T::kNumber).number, "Pad");
  char fill = ' ';
  if (c.Has(2)) {
    const ExprValue& f = c.args[2];
    if (f.type != T::kText || f.text.size() != 1) FailRequired("Char");
    fill = f.text[0];
  }
  if (text.size() >= width) return ExprValue::Text(text);
  size_t extra = width - text.size();
  size_t left = side == Side::kLeft ? extra : side == Side::kRight ? 0 : extra / 2;
  c.scratch.assign(left, fill);
  c.scratch.append(text);
  c.scratch.append(extra - left, fill);
  return TextOf(c.scratch);
}

ExprValue PadL(FuncCall& c) { return Pad(c, Side::kLeft); }
ExprValue PadR(FuncCall& c) { return Pad(c, Side::kRight); }
ExprValue PadC(FuncCall& c) { return Pad(c, Side::kBoth); }

ExprValue SubStr(FuncCall& c) {
  std::string_view s = c.Need(0, T::kText).text;
  double start = Trunc(c.Need(1, T::kNumber).number);
  if (start < 1 || start > static_cast<double>(s.size())) return ExprValue::Text({});
  size_t from = static_cast<size_t>(start) - 1;
  size_t count = s.size() - from;
  if (c.Has(2)) {
    double n = Trunc(c.Need(2, T::kNumber).number);
    if (n < 1) return ExprValue::Text({});
    if (n < static_cast<double>(count)) count = static_cast<size_t>(n);
  }
  return ExprValue::Text(s.substr(from, count));
}

ExprValue Left(FuncCall& c) {
  std::string_view s = c.Need(0, T::kText).text;
  double n = c.Need(1, T::kNumber).number;
  if (!(n > 0.01)) return ExprValue::Text({});
  size_t width = Count(c, n, "LEFT");
  if (width <= s.size()) return ExprValue::Text(s.substr(0, width));
  c.scratch.assign(s);
  c.scratch.resize(width, ' ');
  return TextOf(c.scratch);
}

ExprValue Right(FuncCall& c) {
  std::string_view s = c.Need(0, T::kText).text;
  double n = Trunc(c.Need(1, T::kNumber).number);
  if (n < 1) return ExprValue::Text({});
  if (n >= static_cast<double>(s.size())) return ExprValue::Text(s);
  return ExprValue::Text(s.substr(s.size() - static_cast<size_t>(n)));
}

ExprValue Space(FuncCall& c) {
  c.scratch.assign(Count(c, c.Need(0, T::kNumber).number, "SPACE"), ' ');
  return TextOf(c.scratch);
}

ExprValue Len(FuncCall& c) {
  return ExprValue::Number(static_cast<double>(c.Need(0, T::kText).text.size()), T::kInteger);
}

ExprValue AtImpl(FuncCall& c, bool ignore_case) {
  std::string_view t = c.Need(0, T::kText).text;
  std::string_view s = c.Need(1, T::kText).text;
  double nth = c.Has(2) ? Trunc(c.Need(2, T::kNumber).number) : 1;
  if (t.empty() || nth < 1 || t.size() > s.size()) return ExprValue::Number(0, T::kInteger);
  Work(*c.ctx, s.size() + t.size());
  // Knuth-Morris-Pratt: one pass over s finds every occurrence, overlapping ones too (the nth
  // is counted from each occurrence's first character on), in time linear in both texts.
  auto fold = [ignore_case](char ch) {
    return ignore_case && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch;
  };
  std::vector<uint32_t> border(t.size(), 0);  // longest proper border of t[0..i]
  for (size_t i = 1, k = 0; i < t.size(); ++i) {
    while (k > 0 && fold(t[i]) != fold(t[k])) k = border[k - 1];
    if (fold(t[i]) == fold(t[k])) ++k;
    border[i] = static_cast<uint32_t>(k);
  }
  double found = 0;
  for (size_t i = 0, k = 0; i < s.size(); ++i) {
    while (k > 0 && fold(s[i]) != fold(t[k])) k = border[k - 1];
    if (fold(s[i]) == fold(t[k])) ++k;
    if (k == t.size()) {
      if (++found >= nth) return ExprValue::Number(static_cast<double>(i + 2 - k), T::kInteger);
      k = border[k - 1];
    }
  }
  return ExprValue::Number(0, T::kInteger);
}

ExprValue At(FuncCall& c) { return AtImpl(c, false); }
ExprValue Atc(FuncCall& c) { return AtImpl(c, true); }

ExprValue StrTran(FuncCall& c) {
  std::string_view s = c.Need(0, T::kText).text;
  std::string_view t = c.Need(1, T::kText).text;
  std::string_view r = c.Has(2) ? c.Need(2, T::kText).text : std::string_view();
  double start = c.Has(3) ? Trunc(c.Need(3, T::kNumber).number) : 1;
  double limit = c.Has(4) ? Trunc(c.Need(4, T::kNumber).number) : HUGE_VAL;
  if (t.empty() || !(limit >= 1)) return ExprValue::Text(s);
  // First count the replacements, so the size of the result is known (and capped) before any
  // byte is copied.
  size_t replaced = 0;
  double occurrence = 0;
  for (size_t pos = s.find(t); pos != std::string_view::npos; pos = s.find(t, pos + t.size())) {
    occurrence += 1;
    if (occurrence >= start && static_cast<double>(replaced) < limit) ++replaced;
  }
  if (replaced == 0) return ExprValue::Text(s);
  double length = static_cast<double>(s.size()) +
                  static_cast<double>(replaced) * (static_cast<double>(r.size()) - t.size());
  Produce(*c.ctx,
          length > static_cast<double>(ExprEvaluator::kMaxTextLength)
              ? ExprEvaluator::kMaxTextLength + 1
              : static_cast<size_t>(length),
          "STRTRAN");
  c.scratch.clear();
  occurrence = 0;
  size_t done = 0, copied = 0;
  for (size_t pos = s.find(t); pos != std::string_view::npos; pos = s.find(t, pos + t.size())) {
    occurrence += 1;
    if (occurrence < start || done == replaced) continue;
    c.scratch.append(s.substr(copied, pos - copied));
    c.scratch.append(r);
    copied = pos + t.size();
    ++done;
  }
  c.scratch.append(s.substr(copied));
  return TextOf(c.scratch);
}

ExprValue StrImpl(FuncCall& c, bool zeros) {
  double v = c.Need(0, T::kNumber).number;
  double len;
  if (c.Has(1)) {
    len = c.Need(1, T::kNumber).number;
  } else {
    len = c.ctx->key_mode && c.node->first_field_width > 0 ? c.node->first_field_width : 10;
  }
  int dec = c.Has(2) ? ClampToInt(c.Need(2, T::kNumber).number, 0, 30) : 0;
  size_t width = Count(c, len, c.name);
  // A value with no fixed-point text (infinite, not a number) overflows like a wide one.
  bool finite = FormatFixed(v, dec, c.node->scratch2);
  const std::string& digits = c.node->scratch2;
  if (!finite || digits.size() > width) {
    c.scratch.assign(width, '*');
  } else {
    c.scratch.assign(width - digits.size(), zeros ? '0' : ' ');
    c.scratch.append(digits);
  }
  return TextOf(c.scratch);
}

ExprValue Str(FuncCall& c) { return StrImpl(c, false); }
ExprValue StrZero(FuncCall& c) { return StrImpl(c, true); }

ExprValue Val(FuncCall& c) {
  std::optional<double> v = TryParseFloat(c.Need(0, T::kText).text);
  return ExprValue::Number(v && std::isfinite(*v) ? *v : 0);
}

ExprValue Asc(FuncCall& c) {
  std::string_view s = c.Need(0, T::kText).text;
  return ExprValue::Number(s.empty() ? 0 : static_cast<unsigned char>(s[0]), T::kInteger);
}

ExprValue Chr(FuncCall& c) {
  double n = c.Need(0, T::kNumber).number;
  if (!(n >= 0 && n < 256)) FailRequired("Byte");
  c.scratch.assign(1, static_cast<char>(static_cast<unsigned char>(n)));
  return TextOf(c.scratch);
}

// A character after which PROPER starts a new word: space and most punctuation (not the
// apostrophe, code 39).
bool StartsWord(unsigned char b) {
  return (b >= 32 && b <= 38) || (b >= 40 && b <= 47) || (b >= 58 && b <= 64) ||
         (b >= 91 && b <= 95) || (b >= 123 && b <= 127);
}

ExprValue Proper(FuncCall& c) {
  c.scratch.assign(c.Need(0, T::kText).text);
  Produce(*c.ctx, c.scratch.size(), c.name);
  for (size_t i = 0; i < c.scratch.size(); ++i) {
    bool first = i == 0 || StartsWord(static_cast<unsigned char>(c.scratch[i - 1]));
    c.scratch[i] = first ? UpperChar(c.scratch[i]) : LowerChar(c.scratch[i]);
  }
  return TextOf(c.scratch);
}

char SoundexDigit(char upper) {
  switch (upper) {
    case 'B':
    case 'F':
    case 'P':
    case 'V':
      return '1';
    case 'C':
    case 'G':
    case 'J':
    case 'K':
    case 'Q':
    case 'S':
    case 'X':
    case 'Z':
      return '2';
    case 'D':
    case 'T':
      return '3';
    case 'L':
      return '4';
    case 'M':
    case 'N':
      return '5';
    case 'R':
      return '6';
    default:
      return 0;
  }
}

// American Soundex: the first letter, then the digits of the letters after it, to four
// characters padded with "0". A digit equal to the one before it is dropped, also when that one
// is the first letter's own ("Pfister" is P236), and also across H and W ("Ashcraft" is A261);
// a vowel (and Y) between two equal digits keeps both ("Tymczak" is T522). Characters that are
// not letters are passed over. A text without letters gives "0000".
ExprValue Soundex(FuncCall& c) {
  std::string_view s = c.Need(0, T::kText).text;
  c.scratch.clear();
  size_t i = 0;
  while (i < s.size() && !IsLetterByte(s[i])) ++i;
  if (i == s.size()) {
    c.scratch.assign(4, '0');
    return TextOf(c.scratch);
  }
  char first = UpperChar(s[i]);
  c.scratch.push_back(first);
  char last = SoundexDigit(first);
  for (++i; i < s.size() && c.scratch.size() < 4; ++i) {
    if (!IsLetterByte(s[i])) continue;
    char upper = UpperChar(s[i]);
    char d = SoundexDigit(upper);
    if (d == 0) {
      if (upper != 'H' && upper != 'W') last = 0;
      continue;
    }
    if (d != last) c.scratch.push_back(d);
    last = d;
  }
  c.scratch.resize(4, '0');
  return TextOf(c.scratch);
}

// ---- dates ---------------------------------------------------------------------------------

ExprValue Date(FuncCall&) {
  DateTime now = Now();
  return ExprValue::Date(static_cast<double>(DbfDate::ToJulian(now.year, now.month, now.day)));
}

ExprValue CToD(FuncCall& c) {
  std::string_view s = Trim(c.Need(0, T::kText).text);
  std::optional<int64_t> d = DbfDate::FromDbfText(s);
  if (!d) d = DbfDate::ParseDisplay(s);
  return ExprValue::Date(static_cast<double>(d.value_or(0)));
}

ExprValue DToC(FuncCall& c) {
  double d = c.Need(0, T::kDate).number;
  bool digits = c.Has(1) && IsNumericType(c.args[1].type) && c.args[1].number == 1;
  if (!IsRealDate(d)) {
    c.scratch.assign(digits ? 8 : 10, ' ');
  } else if (digits) {
    WriteDigits(d, c.scratch);
  } else {
    c.scratch = DbfDate::ToDisplay(static_cast<int64_t>(d));
  }
  return TextOf(c.scratch);
}

ExprValue DToS(FuncCall& c) {
  double d = c.Need(0, T::kDate).number;
  if (IsRealDate(d)) {
    WriteDigits(d, c.scratch);
  } else {
    c.scratch.assign(8, ' ');
  }
  return TextOf(c.scratch);
}

ExprValue Dow(FuncCall& c) {
  double d = c.Need(0, T::kDate).number;
  if (!IsRealDate(d)) return ExprValue::Number(0);
  // Day 0 of the Julian count was a Monday; 1 is Sunday here.
  int64_t jd = static_cast<int64_t>(std::floor(d));
  return ExprValue::Number(static_cast<double>((jd + 1) % 7 + 1));
}

// ---- any type ------------------------------------------------------------------------------

ExprValue Empty(FuncCall& c) {
  const ExprValue& v = c.count > 0 ? c.args[0] : ExprValue();
  switch (v.type) {
    case T::kText:
    case T::kMemo:
      return ExprValue::Boolean(TrimRightSpaces(v.text).empty());
    case T::kNumber:
    case T::kInteger:
      return ExprValue::Boolean(v.number == 0);
    case T::kDate:
    case T::kDateTime:
      return ExprValue::Boolean(!IsRealDate(v.number));
    case T::kBoolean:
      return ExprValue::Boolean(!v.boolean);
    case T::kEmpty:
      break;
  }
  return ExprValue::Boolean(false);
}

ExprValue Descend(FuncCall& c) {
  ExprValue v = c.count > 0 ? c.args[0] : ExprValue();
  switch (v.type) {
    case T::kNumber:
    case T::kInteger:
      v.number = -v.number;
      break;
    case T::kDate:
    case T::kDateTime:
      if (IsRealDate(v.number)) v.number = kDescendBase - v.number;
      break;
    case T::kText:
    case T::kMemo:
      Produce(*c.ctx, v.text.size(), c.name);
      c.scratch.assign(v.text);
      for (char& ch : c.scratch) ch = static_cast<char>(256 - static_cast<unsigned char>(ch));
      v.text = c.scratch;
      break;
    case T::kBoolean:
      v.boolean = !v.boolean;
      break;
    case T::kEmpty:
      break;
  }
  return v;
}

ExprValue Iif(FuncCall& c) {
  bool cond = c.Need(0, T::kBoolean).boolean;
  int pick = cond ? 1 : 2;
  return pick < c.count ? c.args[pick] : ExprValue();
}

// Order of two values of one type (numeric family mixed) as the comparison operators see it,
// without wildcards; null when the types cannot be compared.
bool Comparable(const ExprValue& a, const ExprValue& b) {
  if (a.type == T::kEmpty || b.type == T::kEmpty) return false;
  bool textual =
      (a.type == T::kText || a.type == T::kMemo) && (b.type == T::kText || b.type == T::kMemo);
  return a.type == b.type || (IsNumericType(a.type) && IsNumericType(b.type)) || textual;
}

int Order(FuncCall& c, const ExprValue& a, const ExprValue& b) {
  if (IsNumericType(a.type)) {
    double d = a.number - b.number;
    return d > 0 ? 1 : d < 0 ? -1 : 0;
  }
  if (a.type == T::kBoolean) return static_cast<int>(a.boolean) - static_cast<int>(b.boolean);
  return CompareText(a.text, b.text, c.ctx->options->case_insensitive, false, c.scratch,
                     c.node->scratch2);
}

ExprValue Between(FuncCall& c) {
  for (int i = 0; i < 3; ++i) {
    if (!c.Has(i)) Fail("Value needed for Argument " + std::to_string(i + 1) + " of BETWEEN");
  }
  if (!Comparable(c.args[0], c.args[1]) || !Comparable(c.args[0], c.args[2])) {
    Fail("The two sides of an operation do not match");
  }
  return ExprValue::Boolean(Order(c, c.args[1], c.args[0]) <= 0 &&
                            Order(c, c.args[0], c.args[2]) <= 0);
}

ExprValue InList(FuncCall& c) {
  if (c.count == 0) return ExprValue::Boolean(false);
  const ExprValue& x = c.args[0];
  for (int i = 1; i < c.count; ++i) {
    if (Comparable(x, c.args[i]) && Order(c, x, c.args[i]) == 0) return ExprValue::Boolean(true);
  }
  return ExprValue::Boolean(false);
}

ExprValue Extreme(FuncCall& c, bool largest, const char* label) {
  if (c.count == 0) Fail(std::string("A value is required for ") + label);
  for (int i = 0; i < c.count; ++i) {
    if (!Comparable(c.args[0], c.args[i])) {
      Fail(std::string("All arguments for ") + label + " must be of the same type");
    }
  }
  int best = 0;
  for (int i = 1; i < c.count; ++i) {
    int o = Order(c, c.args[i], c.args[best]);
    if (largest ? o > 0 : o < 0) best = i;
  }
  return c.args[best];
}

ExprValue Max(FuncCall& c) { return Extreme(c, true, "Max()"); }
ExprValue Min(FuncCall& c) { return Extreme(c, false, "Min()"); }

// ---- numbers -------------------------------------------------------------------------------

double Num(FuncCall& c, int i) { return c.Need(i, T::kNumber).number; }

// The remainder takes the sign of the divisor, as in xBase programs: MOD(-7, 3) is 2 and
// MOD(7, -3) is -2 (fmod alone would give -1 and 1).
ExprValue Mod(FuncCall& c) {
  double a = Trunc(Num(c, 0)), b = Trunc(Num(c, 1));
  if (b == 0) Fail("Division by zero");
  double r = std::fmod(a, b);
  if (r == 0) return ExprValue::Number(0);  // never -0
  if ((r < 0) != (b < 0)) r += b;
  return ExprValue::Number(r);
}

ExprValue Int(FuncCall& c) { return ExprValue::Number(std::trunc(Num(c, 0))); }
ExprValue Floor(FuncCall& c) { return ExprValue::Number(std::floor(Num(c, 0))); }
ExprValue Ceiling(FuncCall& c) { return ExprValue::Number(std::ceil(Num(c, 0))); }
ExprValue Abs(FuncCall& c) { return ExprValue::Number(std::fabs(Num(c, 0))); }

// Half away from zero at `dec` decimals (negative: tens, hundreds ...).
ExprValue Round(FuncCall& c) {
  double v = Num(c, 0);
  int dec = c.Has(1) ? ClampToInt(Num(c, 1), -15, 15) : 0;
  double scale = std::pow(10.0, dec);
  double scaled = v * scale;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 4.5e15) return ExprValue::Number(v);
  return ExprValue::Number(std::round(scaled) / scale);
}

ExprValue LogImpl(FuncCall& c, bool ten) {
  double v = Num(c, 0);
  if (!(v > 0)) Fail("Argument for LOG10 must be > 0");
  return ExprValue::Number(ten ? std::log10(v) : std::log(v));
}

ExprValue Log(FuncCall& c) { return LogImpl(c, false); }
ExprValue Log10(FuncCall& c) { return LogImpl(c, true); }
ExprValue Sin(FuncCall& c) { return ExprValue::Number(std::sin(Num(c, 0))); }
ExprValue Cos(FuncCall& c) { return ExprValue::Number(std::cos(Num(c, 0))); }
ExprValue Tan(FuncCall& c) { return ExprValue::Number(std::tan(Num(c, 0))); }
ExprValue Atan(FuncCall& c) { return ExprValue::Number(std::atan(Num(c, 0))); }

ExprValue ArcImpl(FuncCall& c, bool sine) {
  double v = Num(c, 0);
  if (!(v >= -1 && v <= 1)) Fail(std::string("Argument for ") + c.name + " must be -1 to +1");
  return ExprValue::Number(sine ? std::asin(v) : std::acos(v));
}

ExprValue Asin(FuncCall& c) { return ArcImpl(c, true); }
ExprValue Acos(FuncCall& c) { return ArcImpl(c, false); }
ExprValue Atn2(FuncCall& c) { return ExprValue::Number(std::atan2(Num(c, 0), Num(c, 1))); }
ExprValue DToR(FuncCall& c) { return ExprValue::Number(Num(c, 0) * M_PI / 180); }
ExprValue RToD(FuncCall& c) { return ExprValue::Number(Num(c, 0) * 180 / M_PI); }
ExprValue Pi(FuncCall&) { return ExprValue::Number(M_PI); }

// FV and PV with the usual annuity formulas; "when" 1 means payments at the start of each
// period. Both give the absolute value.
double PaymentTime(FuncCall& c, const char* label) {
  if (!c.Has(4)) return 0;
  double when = Num(c, 4);
  if (when != 0 && when != 1) Fail(std::string("Argument for ") + label + " must be 0 or 1");
  return when;
}

ExprValue Fv(FuncCall& c) {
  double rate = Num(c, 0), n = Num(c, 1), pmt = Num(c, 2);
  double pv = c.Has(3) ? Num(c, 3) : 0;
  double when = PaymentTime(c, "FV PaymentTime");
  double fv;
  if (rate == 0) {
    fv = pv + pmt * n;
  } else {
    double g = std::pow(1 + rate, n);
    fv = pv * g + pmt * (1 + rate * when) * (g - 1) / rate;
  }
  return ExprValue::Number(std::fabs(fv));
}

ExprValue Pv(FuncCall& c) {
  double rate = Num(c, 0), n = Num(c, 1), pmt = Num(c, 2);
  double fv = c.Has(3) ? Num(c, 3) : 0;
  double when = PaymentTime(c, "FV PaymentTime");  // the same label as FV's
  double pv;
  if (rate == 0) {
    pv = fv + pmt * n;
  } else {
    double g = std::pow(1 + rate, n);
    pv = (fv + pmt * (1 + rate * when) * (g - 1) / rate) / g;
  }
  return ExprValue::Number(std::fabs(pv));
}

// ---- the table -----------------------------------------------------------------------------

ExprValue RecNo(FuncCall& c) {
  const ExprRecordSource* r = c.ctx->record;
  return ExprValue::Number(r ? static_cast<double>(r->RecNo()) : 0, T::kInteger);
}

ExprValue Deleted(FuncCall& c) {
  return ExprValue::Boolean(c.ctx->record && c.ctx->record->Deleted());
}

ExprValue Bof(FuncCall& c) { return ExprValue::Boolean(!c.ctx->record || c.ctx->record->Bof()); }
ExprValue Eof(FuncCall& c) { return ExprValue::Boolean(!c.ctx->record || c.ctx->record->Eof()); }

int FieldIndex(FuncCall& c) {
  std::string_view name = Trim(c.Need(0, T::kText).text);
  const ExprRecordSource* r = c.ctx->record;
  return r ? r->FindField(name) : -1;
}

ExprValue Type(FuncCall& c) {
  int i = FieldIndex(c);
  c.scratch.assign(1, i < 0 ? 'U' : c.ctx->record->Field(i).type);
  return TextOf(c.scratch);
}

ExprValue FieldNo(FuncCall& c) {
  return ExprValue::Number(static_cast<double>(FieldIndex(c) + 1), T::kInteger);
}

// The global functions first, then the table functions; a table function named like a global
// one would never be reached, so LEN is the text length only.
constexpr ExprFunction kFunctions[] = {
    {"UPPER", 1, Upper},
    {"LOWER", 1, Lower},
    {"TRIM", 1, RTrim},
    {"RTRIM", 1, RTrim},
    {"LTRIM", 1, LTrim},
    {"ALLTRIM", 1, AllTrim},
    {"PADL", 3, PadL},
    {"PADR", 3, PadR},
    {"PADC", 3, PadC},
    {"SUBSTR", 3, SubStr},
    {"LEFT", 2, Left},
    {"RIGHT", 2, Right},
    {"SPACE", 1, Space},
    {"LEN", 1, Len},
    {"AT", 3, At},
    {"ATC", 3, Atc},
    {"STRTRAN", 5, StrTran},
    {"STR", 3, Str},
    {"STRZERO", 3, StrZero},
    {"VAL", 1, Val},
    {"ASC", 1, Asc},
    {"CHR", 1, Chr},
    {"PROPER", 1, Proper},
    {"SOUNDEX", 1, Soundex},
    {"DATE", 0, Date},
    {"CTOD", 1, CToD},
    {"DTOC", 2, DToC},
    {"DTOS", 1, DToS},
    {"DOW", 1, Dow},
    {"EMPTY", 1, Empty},
    {"DESCEND", 1, Descend},
    {"IIF", 3, Iif},
    {"BETWEEN", 3, Between},
    {"INLIST", -1, InList},
    {"MAX", -1, Max},
    {"MIN", -1, Min},
    {"MOD", 2, Mod},
    {"INT", 1, Int},
    {"FLOOR", 1, Floor},
    {"CEILING", 1, Ceiling},
    {"ABS", 1, Abs},
    {"ROUND", 2, Round},
    {"LOG", 1, Log},
    {"LOG10", 1, Log10},
    {"SIN", 1, Sin},
    {"COS", 1, Cos},
    {"TAN", 1, Tan},
    {"ATAN", 1, Atan},
    {"ASIN", 1, Asin},
    {"ACOS", 1, Acos},
    {"ATN2", 2, Atn2},
    {"DTOR", 1, DToR},
    {"RTOD", 1, RToD},
    {"PI", 0, Pi},
    {"FV", 5, Fv},
    {"PV", 5, Pv},
    // table functions
    {"RECNO", 0, RecNo},
    {"DELETED", 0, Deleted},
    {"BOF", 0, Bof},
    {"EOF", 0, Eof},
    {"TYPE", 1, Type},
    {"FIELDNO", 1, FieldNo},
};

// A whole-number literal argument as the functions take it (truncated), or nullopt when the
// argument is not a number literal.
std::optional<double> NumberLiteral(const NodePtr& node) {
  if (!node) return std::nullopt;
  const ExprValue* v = node->Literal();
  if (v == nullptr || (v->type != T::kNumber && v->type != T::kInteger)) return std::nullopt;
  return v->number;
}

// A width as Count takes it: 0 below 1, else the whole part; nullopt above what a plan holds.
std::optional<size_t> PlanWidth(double n) {
  if (!(n >= 1)) return size_t{0};
  if (n > static_cast<double>(kKeyPlanBytes)) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace

bool FuncNode::PlanKey(KeyPlan& plan) const {
  using Kind = KeyStep::Kind;
  const std::string_view name = function->name;
  if (args.empty() || !args[0]) return false;
  const size_t first = plan.pieces.size();
  auto single = [&] { return plan.pieces.size() == first + 1; };
  // The byte maps apply to every piece of their argument; the other steps to a single field.
  const char* map = name == "UPPER"     ? Maps().upper
                    : name == "LOWER"   ? Maps().lower
                    : name == "DESCEND" ? Maps().descend
                                        : nullptr;
  if (map != nullptr) {
    if (args.size() != 1 || !args[0]->PlanKey(plan)) return false;
    for (size_t i = first; i < plan.pieces.size(); ++i) {
      plan.pieces[i].steps.push_back({Kind::kMap, map});
    }
    return true;
  }
  KeyStep step;
  if (name == "LTRIM" || name == "RTRIM" || name == "TRIM" || name == "ALLTRIM") {
    if (args.size() != 1 || !args[0]->PlanKey(plan) || !single()) return false;
    auto& steps = plan.pieces.back().steps;
    if (name != "LTRIM") steps.push_back({Kind::kRTrim});
    if (name == "LTRIM" || name == "ALLTRIM") steps.push_back({Kind::kLTrim});
    return true;
  }
  if (name == "PADR" || name == "PADL" || name == "PADC") {
    if (args.size() < 2) return false;
    auto width = NumberLiteral(args[1]);
    if (!width) return false;
    auto w = PlanWidth(*width);
    if (!w) return false;
    step = {Kind::kPad, nullptr, *w, name == "PADR" ? 0u : name == "PADL" ? 1u : 2u};
    if (args.size() == 3 && args[2]) {
      const ExprValue* fill = args[2]->Literal();
      if (fill == nullptr || fill->type != T::kText || fill->text.size() != 1) return false;
      step.fill = fill->text[0];
    }
  } else if (name == "LEFT") {
    if (args.size() != 2) return false;
    auto n = NumberLiteral(args[1]);
    if (!n) return false;
    auto w = *n > 0.01 ? PlanWidth(*n) : std::optional<size_t>(0);
    if (!w) return false;
    step = {Kind::kLeft, nullptr, *w};
  } else if (name == "SUBSTR") {
    if (args.size() < 2) return false;
    auto start = NumberLiteral(args[1]);
    if (!start) return false;
    double from = Trunc(*start);
    step = {Kind::kSubStr, nullptr, from < 1 ? 0 : static_cast<size_t>(std::min(from, 1e9)),
            SIZE_MAX};
    if (args.size() == 3 && args[2]) {
      auto count = NumberLiteral(args[2]);
      if (!count) return false;
      double c = Trunc(*count);
      if (c < 1) step.a = 0;
      step.b = c < 1 ? 0 : static_cast<size_t>(std::min(c, 1e9));
    }
  } else {
    return false;
  }
  if (!args[0]->PlanKey(plan) || !single()) return false;
  plan.pieces.back().steps.push_back(step);
  return true;
}

const ExprFunction* FindFunction(std::string_view upper_name) {
  for (const ExprFunction& f : kFunctions) {
    if (upper_name == f.name) return &f;
  }
  return nullptr;
}

}  // namespace kelvane::expr_internal
