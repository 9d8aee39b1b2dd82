#pragma once
// Framing of requests and replies on the wire. All lines end with CR LF. A request is either one
// line, or a block: the header line "B¦<n>¦C" followed by exactly n bytes that hold the request
// lines. A reply of one line goes out bare; a reply of two or more lines goes out as a block
// "B¦<n>¦C" CR LF followed by the lines, n counting every byte including each CR LF. An empty
// reply is never sent as nothing: it becomes "STAT¦Server could not process your response".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/fifo.h"

namespace kelvane {

enum class TakeResult {
  kNotYet,    // wait for more bytes; only blank lines ahead of the request were consumed
  kComplete,  // the request lines are filled and the request's bytes consumed
  kBad,       // the request can never be read (hostile block header, over-long request)
};

// Looks for a complete request at the front of `buffer`. Empty and blank lines ahead of it are
// skipped. A single-line request ends at its first LF and loses the two bytes before it (a line
// ending in a lone LF thus loses its last byte: "NOW" LF is read as "NO"). A block is complete
// once its n bytes have arrived; they are split into lines at CR LF, lone CR or lone LF.
// A block count that is not a non-negative decimal or exceeds max_request_bytes, and a line
// still without LF after max_request_bytes, give kBad with a description in *problem.
TakeResult TryTakeRequest(TFifo& buffer, std::vector<std::string>& lines, int64_t max_request_bytes,
                          std::string* problem = nullptr);

// Splits a block's text into lines at CR LF, a lone CR or a lone LF; a final line break does not
// make an extra empty line.
void SplitBlockLines(std::string_view text, std::vector<std::string>& lines);

// The bytes that carry a reply.
std::string FrameReply(const std::vector<std::string>& lines);
// What goes ahead of the lines of a reply of two or more lines: "B¦<n>¦C" CR LF, n counting the
// lines with their CR LF. Empty for a reply of one line.
std::string ReplyHead(const std::vector<std::string>& lines);

inline constexpr std::string_view kEmptyReplyLine =
    "STAT\xA6Server could not process your response";

}  // namespace kelvane
