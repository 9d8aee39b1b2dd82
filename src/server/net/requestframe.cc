#include "server/net/requestframe.h"

#include <algorithm>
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
                          std::string* problem, TFrameScan* scan) {
  TFrameScan local;
  TFrameScan& st = scan != nullptr ? *scan : local;
  int64_t consume = 0;  // bytes to take out of the buffer once the look is over
  const TakeResult result = buffer.View([&](std::string_view u) {
    const int64_t size = static_cast<int64_t>(u.size());
    // A block whose header was read before: complete once its n bytes are there.
    auto take_block = [&](int64_t at) {
      const int64_t need = at + st.header_bytes + st.block_bytes;
      if (size < need) return TakeResult::kNotYet;
      lines.clear();
      const std::string_view body =
          u.substr(static_cast<size_t>(at + st.header_bytes), static_cast<size_t>(st.block_bytes));
      // Each line costs a string of its own: a block of line breaks alone would take 32 times
      // its size. Beyond kFreeBlockLines, lines must average kMinAverageLineBytes. (The count
      // of LF or of CR, whichever is larger, is the count of lines within a factor of two.)
      const size_t breaks = static_cast<size_t>(std::max(
          std::count(body.begin(), body.end(), '\n'), std::count(body.begin(), body.end(), '\r')));
      if (breaks > kFreeBlockLines && breaks * kMinAverageLineBytes > body.size()) {
        if (problem) {
          *problem = "Block of " + std::to_string(body.size()) + " bytes with " +
                     std::to_string(breaks) + " line breaks";
        }
        return TakeResult::kBad;
      }
      SplitBlockLines(body, lines);
      consume = need;
      return TakeResult::kComplete;
    };
    if (st.block_bytes >= 0) return take_block(0);
    int64_t at = 0;  // start of the line being looked at; the bytes before are blank lines
    for (;;) {
      if (at == size) {
        consume = at;
        st.no_line_end = 0;
        return TakeResult::kNotYet;
      }
      const int64_t from = std::max(at, st.no_line_end);
      const size_t lf = u.find('\n', static_cast<size_t>(from));
      st.examined += (lf == std::string_view::npos ? size : static_cast<int64_t>(lf) + 1) - from;
      if (lf == std::string_view::npos) {
        if (size - at > max_request_bytes) {
          if (problem) {
            *problem = "Request of more than " + std::to_string(max_request_bytes) +
                       " bytes without a line end";
          }
          return TakeResult::kBad;
        }
        consume = at;
        st.no_line_end = size - at;
        return TakeResult::kNotYet;
      }
      const int64_t a = static_cast<int64_t>(lf) + 1 - at;  // the line with its line end
      const std::string_view line =
          u.substr(static_cast<size_t>(at), static_cast<size_t>(a >= 2 ? a - 2 : 0));
      if (a <= 2 || IsBlank(line)) {
        at += a;
        continue;
      }
      if (line.size() >= 2 && line[0] == 'B' && line[1] == kSep) {
        int64_t n = 0;
        if (!ParseBlockCount(line, max_request_bytes, n)) {
          if (problem) *problem = "Bad block header " + LogExcerpt(line);
          return TakeResult::kBad;
        }
        // The blank lines go now; the header stays at the front until the block is whole.
        consume = at;
        st.header_bytes = a;
        st.block_bytes = n;
        st.no_line_end = 0;
        return take_block(at);
      }
      lines.assign(1, std::string(line));
      consume = at + a;
      return TakeResult::kComplete;
    }
  });
  buffer.Skip(consume);
  if (result == TakeResult::kComplete) {
    const int64_t examined = st.examined;
    st = TFrameScan{};
    st.examined = examined;
  }
  return result;
}

std::string ReplyHead(const std::vector<std::string>& lines) { return ReplyHead(lines, {}); }

std::string ReplyHead(const std::vector<std::string>& lines, const std::vector<std::string>& more) {
  if (lines.size() + more.size() < 2) return std::string();
  size_t n = 0;
  for (const std::string& line : lines) n += line.size() + 2;
  for (const std::string& line : more) n += line.size() + 2;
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
