/*
 * Cuts a text into fields by recording a start and a length for each, and Field copies the piece
 * out on demand. The separators are counted before anything is stored, because n of them make n +
 * 1 fields and the limit must hold first.
 */
#include "server/net/awkparser.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/strutil.h"

namespace kelvane {

TAwkParser::TAwkParser(char separator, std::string_view text) : separator_(separator) {
  Split(text);
}

void TAwkParser::Split(std::string_view text) {
  if (static_cast<size_t>(std::count(text.begin(), text.end(), separator_)) >= kMaxLineFields) {
    Split(std::string_view());
    throw EKVSServer(LineFieldsError());
  }
  text_.assign(text);
  starts_.assign(1, 0);
  lengths_.assign(1, 0);
  count_ = 1;
  bool inside = false;
  // "A¦¦B" gives starts 1, 3, 4 and lengths 1, 0, 1. The starts count from 1, so Field subtracts
  // one.
  for (size_t i = 0; i < text_.size(); ++i) {
    const int32_t pos = static_cast<int32_t>(i) + 1;
    if (text_[i] == separator_) {
      // An empty field remembers where its separator stood; the new field starts empty.
      if (!inside) starts_.back() = pos;
      starts_.push_back(0);
      lengths_.push_back(0);
      ++count_;
      inside = false;
    } else if (!inside) {
      starts_.back() = pos;
      lengths_.back() = 1;
      inside = true;
    } else {
      ++lengths_.back();
    }
  }
}

std::string TAwkParser::Field(int i) const {
  if (i == 0) return text_;
  if (i < 1 || i > count_) return std::string();
  const int32_t length = lengths_[i - 1];
  if (length == 0) return std::string();
  return text_.substr(static_cast<size_t>(starts_[i - 1] - 1), static_cast<size_t>(length));
}

}  // namespace kelvane
