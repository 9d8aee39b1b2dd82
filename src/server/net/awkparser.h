#pragma once
// TAwkParser: splits a text into fields at a separator byte (0xA6 "¦" everywhere in this system).
// There is no quoting and no escape; empty fields are kept and nothing is trimmed:
// "A¦¦B" -> "A", "", "B";  "¦A" -> "", "A";  "A¦" -> "A", "";  "" -> one empty field.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

class TAwkParser {
 public:
  explicit TAwkParser(char separator) : separator_(separator) {}  // count 0
  TAwkParser(char separator, std::string_view text);

  // A text of more than kMaxLineFields fields raises EKVSServer "Line has more than ... fields"
  // and leaves one empty field.
  void Split(std::string_view text);
  // i = 0: the whole text; 1 <= i <= Count(): field i; otherwise the empty text.
  std::string Field(int i) const;
  int32_t Count() const { return count_; }
  const std::string& Text() const { return text_; }
  char Separator() const { return separator_; }

 private:
  std::string text_;              // the whole text last split
  int32_t count_ = 0;             // number of fields: separators + 1
  std::vector<int32_t> starts_;   // 1-based position of each field (0 for a trailing empty one)
  std::vector<int32_t> lengths_;  // length of each field
  char separator_;
};

}  // namespace kelvane
