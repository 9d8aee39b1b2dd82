#pragma once
// Text helpers shared by every handler. All text is single-byte Windows-1252: the field
// separator "¦" is the byte 0xA6. Nothing here depends on the machine's locale.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

inline constexpr char kSep = '\xA6';  // "¦", the field separator of the protocol
inline constexpr std::string_view kSepStr = "\xA6";

// Windows-1252 case mapping, applied to bytes: A-Z, À-Þ except ×, Š/š, Œ/œ, Ž/ž, Ÿ/ÿ.
char UpperChar(char c);
char LowerChar(char c);
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);  // equal without regard to letter case

// Trimming removes the bytes at or below 0x20.
std::string_view Trim(std::string_view text);
std::string_view TrimLeft(std::string_view text);
std::string_view TrimRight(std::string_view text);
bool IsBlank(std::string_view text);
// A byte below 0x20 or 0x7F: what a terminal or a settings file would read as a line break or
// other control, never part of a name or a line of text.
bool HasControlBytes(std::string_view text);

// The part before the first "¦"; `text` keeps what follows it. Without a "¦" the whole text is
// the token and `text` becomes empty.
std::string NextToken(std::string& text);
// NextToken, trimmed and in capitals.
std::string NextTokenUpper(std::string& text);
// NextTokenUpper read as an amount with four decimals (times 10,000, rounded half away from
// zero); empty gives 0. A token that is not a decimal number raises EConvertError.
int64_t TokenAmount(std::string& text);

// The text before / after the first occurrence of `mark`; empty when `mark` does not occur.
std::string TextBefore(std::string_view text, std::string_view mark);
std::string TextAfter(std::string_view text, std::string_view mark);

// `fill` added on the left / right up to `width`; a longer text is returned unchanged.
std::string PadLeft(std::string_view text, size_t width, char fill = ' ');
std::string PadRight(std::string_view text, size_t width, char fill = ' ');

// Position of the first entry equal to `text` without regard to letter case, or -1.
int MatchToken(std::string_view text, std::span<const std::string_view> list);
int MatchToken(std::string_view text, std::initializer_list<std::string_view> list);

// A sorted, case-sensitive list of a table's field names for look-up by exact name.
class TFieldFinder {
 public:
  TFieldFinder() = default;
  explicit TFieldFinder(const std::vector<std::string>& names);
  // The field's position in the list given to the constructor, or -1.
  int Find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, int>> sorted_;  // name, original position
};

// The most fields a line from the network may have: far more than any request or table needs (a
// table has at most a few hundred fields), few enough that a split line costs a small multiple
// of its own size however it is made (a line of separators would otherwise cost 32 bytes a byte).
inline constexpr size_t kMaxLineFields = 4096;
// `line` split at "¦": empty fields kept, nothing trimmed. More than kMaxLineFields fields raise
// EKVSServer (LineFieldsError).
std::vector<std::string> SplitLine(std::string_view line);
// "Line has more than 4096 fields"
std::string LineFieldsError();

// The start of a text from the network, fit for a log line or a reply: at most `keep` bytes,
// control bytes shown as "?", and the whole length when some was left out ("B¦12xyz..."
// (1048576 bytes)).
std::string LogExcerpt(std::string_view text, size_t keep = 24);

}  // namespace kelvane
