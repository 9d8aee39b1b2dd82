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

// What the framing remembers of one receive buffer between reads, so that every byte that
// arrives is searched for a line end about once however the request is cut into pieces: how far
// the buffer is known to hold no line end, and a block header already read. Belongs to one
// buffer; a default value fits a buffer the framing has not seen yet.
struct TFrameScan {
  int64_t no_line_end = 0;   // unread bytes from the front known to hold no LF
  int64_t header_bytes = 0;  // the block header line at the front, with its line end
  int64_t block_bytes = -1;  // that header's count n; -1 while no header was read
  int64_t examined = 0;      // bytes searched for a line end in all (a cost figure)
};

// A block may have this many line breaks whatever its size; beyond, its lines must average at
// least kMinAverageLineBytes bytes (with their line ends), or it is kBad: the split lines then
// take at most a few times the block's size.
inline constexpr size_t kFreeBlockLines = 65536;
inline constexpr size_t kMinAverageLineBytes = 8;

// Looks for a complete request at the front of `buffer`. Empty and blank lines ahead of it are
// skipped. A single-line request ends at its first LF and loses the two bytes before it (a line
// ending in a lone LF thus loses its last byte: "NOW" LF is read as "NO"). A block is complete
// once its n bytes have arrived; they are split into lines at CR LF, lone CR or lone LF.
// A block count that is not a non-negative decimal or exceeds max_request_bytes, and a line
// still without LF after max_request_bytes, give kBad with a description in *problem (a few
// dozen bytes, whatever the terminal sent). With `scan`, what was learnt of the buffer is kept
// for the next call on the same buffer.
TakeResult TryTakeRequest(TFifo& buffer, std::vector<std::string>& lines, int64_t max_request_bytes,
                          std::string* problem = nullptr, TFrameScan* scan = nullptr);

// Splits a block's text into lines at CR LF, a lone CR or a lone LF; a final line break does not
// make an extra empty line.
void SplitBlockLines(std::string_view text, std::vector<std::string>& lines);

// The bytes that carry a reply.
std::string FrameReply(const std::vector<std::string>& lines);
// What goes ahead of the lines of a reply of two or more lines: "B¦<n>¦C" CR LF, n counting the
// lines with their CR LF. Empty for a reply of one line.
std::string ReplyHead(const std::vector<std::string>& lines);
// The same for a reply made of `lines` followed by `more`.
std::string ReplyHead(const std::vector<std::string>& lines, const std::vector<std::string>& more);

inline constexpr std::string_view kEmptyReplyLine =
    "STAT\xA6Server could not process your response";

}  // namespace kelvane
