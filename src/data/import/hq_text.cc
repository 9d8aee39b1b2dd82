// The text side of the head-office import files: lines, items and the change stamp.

#include <cstdint>
#include <string>

#include "data/import/hq_importer.h"
#include "platform/strutil.h"

namespace kelvane {

namespace {

constexpr char kQuote = '"';

// Blanks and control characters end an unquoted item and are dropped around items. A NUL byte
// ends the line, as it ends the text for the head-office side.
bool IsSpace(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 1 && u <= 0x20;
}

}  // namespace

std::vector<std::string> SplitImportLine(std::string_view line) {
  line = line.substr(0, line.find('\0'));
  std::vector<std::string> items;
  size_t p = 0;
  const size_t n = line.size();
  auto skip_spaces = [&] {
    while (p < n && IsSpace(line[p])) ++p;
  };
  skip_spaces();
  while (p < n) {
    std::string item;
    if (line[p] == kQuote) {
      // A quoted item runs to the closing quote; a doubled quote inside is one quote. Without a
      // closing quote it runs to the end of the line.
      ++p;
      while (p < n) {
        if (line[p] == kQuote) {
          if (p + 1 < n && line[p + 1] == kQuote) {
            item += kQuote;
            p += 2;
            continue;
          }
          ++p;
          break;
        }
        item += line[p++];
      }
    } else {
      size_t start = p;
      while (p < n && !IsSpace(line[p]) && line[p] != kSep) ++p;
      item.assign(line.substr(start, p - start));
    }
    items.push_back(std::move(item));
    skip_spaces();
    if (p < n && line[p] == kSep) {
      // A separator that ends the line leaves an empty last item; blanks after a separator do not
      // make one.
      if (p + 1 == n) items.emplace_back();
      ++p;
      skip_spaces();
    }
  }
  return items;
}

std::vector<std::string> SplitImportLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

namespace hq {

std::string ChangeStamp(const DateTime& t) {
  int64_t seconds = t.hour * 3600 + t.minute * 60 + t.second + (t.millisecond >= 500 ? 1 : 0);
  int64_t date = static_cast<int64_t>(t.year) * 10000 + t.month * 100 + t.day;
  return std::to_string(date * 100000 + seconds);
}

}  // namespace hq

}  // namespace kelvane
