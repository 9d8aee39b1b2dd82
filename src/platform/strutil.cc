/*
 * Handles text byte by byte through two 256-entry case tables, so a case change never alters the
 * length. Comparison and list matching fold both sides with UpperChar. The token functions eat a
 * line from the front: each call cuts what it returns off the caller's string, so calls must come
 * in field order. The trim functions return views into the caller's text and are valid only as
 * long as it is.
 */
#include "platform/strutil.h"

#include <algorithm>

#include "platform/currency.h"
#include "platform/errors.h"

namespace kelvane {

namespace {

struct CaseTables {
  unsigned char upper[256];
  unsigned char lower[256];
  CaseTables() {
    // Every byte first maps to itself, so those given no pair below pass through unchanged.
    for (int i = 0; i < 256; ++i) upper[i] = lower[i] = static_cast<unsigned char>(i);
    auto pair = [this](int up, int low) {
      upper[low] = static_cast<unsigned char>(up);
      lower[up] = static_cast<unsigned char>(low);
    };
    for (int c = 'A'; c <= 'Z'; ++c) pair(c, c + 32);
    // À (0xC0) pairs with à (0xE0) and Þ (0xDE) with þ (0xFE); ß (0xDF) is outside the range and
    // keeps its value in both tables.
    for (int c = 0xC0; c <= 0xDE; ++c) {
      if (c != 0xD7) pair(c, c + 32);  // × (0xD7) and ÷ (0xF7) are not letters
    }
    pair(0x8A, 0x9A);  // Š š
    pair(0x8C, 0x9C);  // Œ œ
    pair(0x8E, 0x9E);  // Ž ž
    pair(0x9F, 0xFF);  // Ÿ ÿ
  }
};

const CaseTables& Tables() {
  // Built on the first call, which C++ makes safe between threads and which also serves callers
  // running during static initialization.
  static const CaseTables tables;
  return tables;
}

// Without the cast, a signed char would make 0xA6 negative, and the separator and accented letters
// would count as blanks.
bool IsSpaceByte(char c) { return static_cast<unsigned char>(c) <= 0x20; }

}  // namespace

char UpperChar(char c) { return static_cast<char>(Tables().upper[static_cast<unsigned char>(c)]); }
char LowerChar(char c) { return static_cast<char>(Tables().lower[static_cast<unsigned char>(c)]); }

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = UpperChar(c);
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerChar(c);
  return out;
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  }
  return true;
}

std::string_view TrimLeft(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpaceByte(text[i])) ++i;
  return text.substr(i);
}

std::string_view TrimRight(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && IsSpaceByte(text[n - 1])) --n;
  return text.substr(0, n);
}

std::string_view Trim(std::string_view text) { return TrimRight(TrimLeft(text)); }

bool IsBlank(std::string_view text) { return Trim(text).empty(); }

bool HasControlBytes(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// "A¦¦B" gives "A", "" and "B" in turn. Further calls give "", so a missing field can't be told
// from an empty one.
std::string NextToken(std::string& text) {
  size_t pos = text.find(kSep);
  std::string token;
  if (pos == std::string::npos) {
    token.swap(text);
  } else {
    token = text.substr(0, pos);
    text.erase(0, pos + 1);
  }
  return token;
}

// Trim's view points into the temporary NextToken returns, which lives until UpperCase has made
// its copy.
std::string NextTokenUpper(std::string& text) { return UpperCase(Trim(NextToken(text))); }

// The token is already cut from `text` when Parse raises, so a caller that catches the error goes
// on with the next field.
int64_t TokenAmount(std::string& text) {
  std::string token = NextTokenUpper(text);
  if (token.empty()) return 0;
  return Currency::Parse(token).raw();
}

std::string TextBefore(std::string_view text, std::string_view mark) {
  size_t pos = text.find(mark);
  if (pos == std::string_view::npos) return {};
  return std::string(text.substr(0, pos));
}

std::string TextAfter(std::string_view text, std::string_view mark) {
  size_t pos = text.find(mark);
  if (pos == std::string_view::npos) return {};
  return std::string(text.substr(pos + mark.size()));
}

std::string PadLeft(std::string_view text, size_t width, char fill) {
  // Tested first because the sizes are unsigned: width - text.size() would wrap to a huge count
  // for a longer text.
  if (text.size() >= width) return std::string(text);
  return std::string(width - text.size(), fill) + std::string(text);
}

std::string PadRight(std::string_view text, size_t width, char fill) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), fill);
  return out;
}

int MatchToken(std::string_view text, std::span<const std::string_view> list) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (SameText(text, list[i])) return static_cast<int>(i);
  }
  return -1;
}

int MatchToken(std::string_view text, std::initializer_list<std::string_view> list) {
  return MatchToken(text, std::span<const std::string_view>(list.begin(), list.size()));
}

TFieldFinder::TFieldFinder(const std::vector<std::string>& names) {
  sorted_.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) sorted_.emplace_back(names[i], static_cast<int>(i));
  // The stable sort keeps equal names in their original order and lower_bound lands on the first
  // of them. For B, A, B the list is A/1, B/0, B/2, and Find("B") gives 0.
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

int TFieldFinder::Find(std::string_view name) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == sorted_.end() || it->first != name) return -1;
  return it->second;
}

std::string LogExcerpt(std::string_view text, size_t keep) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size() && i < keep; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += c < 0x20 ? '?' : static_cast<char>(c);
  }
  if (text.size() <= keep) return out + '"';
  return out + "...\" (" + std::to_string(text.size()) + " bytes)";
}

std::string LineFieldsError() {
  return "Line has more than " + std::to_string(kMaxLineFields) + " fields";
}

std::vector<std::string> SplitLine(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    // Tested before each field is added: 4096 fields pass and the next one raises without being
    // stored. An empty line still gives one empty field, and "A¦" gives two.
    if (out.size() == kMaxLineFields) throw EKVSServer(LineFieldsError());
    const size_t sep = line.find('\xA6', start);
    if (sep == std::string_view::npos) {
      out.emplace_back(line.substr(start));
      return out;
    }
    out.emplace_back(line.substr(start, sep - start));
    start = sep + 1;
  }
}

}  // namespace kelvane
