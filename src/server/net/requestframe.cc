#include "server/net/requestframe.h"

#include <charconv>

#include "platform/strutil.h"

namespace kelvane {

namespace {

// The count of a block header "B¦<n>¦C": the text between the first and the second "¦" (or the
// end of the line). Only plain decimal digits are a count.
bool ParseBlockCount(std::string_view header, int64_t max_bytes, int64_t& count) {
  std::string_view rest = header.substr(2);
  const size_t sep = rest.find(kSep);
  if (sep != std::string_view::npos) rest = rest.substr(0, sep);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size()) return false;
  if (value > static_cast<uint64_t>(max_bytes)) return false;
  count = static_cast<int64_t>(value);
  return true;
}

}  // namespace

void SplitBlockLines(std::string_view text, std::vector<std::string>& lines) {
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
}

TakeResult TryTakeRequest(TFifo& buffer, std::vector<std::string>& lines, int64_t max_request_bytes,
                          std::string* problem) {
  for (;;) {
    const int64_t a = buffer.IndexOf('\n');
    if (a == 0) return TakeResult::kNotYet;
    if (a < 0) {
      if (buffer.Count() > max_request_bytes) {
        if (problem)
          *problem = "Request of more than " + std::to_string(max_request_bytes) +
                     " bytes without a line end";
        return TakeResult::kBad;
      }
      return TakeResult::kNotYet;
    }
    if (a <= 2) {  // an empty line
      buffer.ReadString(a);
      continue;
    }
    const std::string line = buffer.PeekString(a - 2);
    if (IsBlank(line)) {
      buffer.ReadString(a);
      continue;
    }
    if (line.size() >= 2 && line[0] == 'B' && line[1] == kSep) {
      int64_t n = 0;
      if (!ParseBlockCount(line, max_request_bytes, n)) {
        if (problem) *problem = "Bad block header \"" + line + "\"";
        return TakeResult::kBad;
      }
      if (buffer.Count() < a + n) return TakeResult::kNotYet;
      buffer.ReadString(a);
      const std::string text = buffer.ReadString(n);
      lines.clear();
      SplitBlockLines(text, lines);
      return TakeResult::kComplete;
    }
    buffer.ReadString(a);
    lines.assign(1, line);
    return TakeResult::kComplete;
  }
}

std::string ReplyHead(const std::vector<std::string>& lines) {
  if (lines.size() < 2) return std::string();
  size_t n = 0;
  for (const std::string& line : lines) n += line.size() + 2;
  std::string head = "B";
  head += kSep;
  head += std::to_string(n);
  head += kSep;
  head += "C\r\n";
  return head;
}

std::string FrameReply(const std::vector<std::string>& lines) {
  std::string out;
  if (lines.empty()) {
    out.assign(kEmptyReplyLine);
    out += "\r\n";
    return out;
  }
  out = ReplyHead(lines);
  size_t n = out.size();
  for (const std::string& line : lines) n += line.size() + 2;
  out.reserve(n);
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace kelvane
