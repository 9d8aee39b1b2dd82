// Fuzz target: request framing (TryTakeRequest) and the request context of TRxTx.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "server/net/fifo.h"
#include "server/net/requestframe.h"
#include "server/net/rxtx.h"
#include "targets.h"

namespace kelvane::fuzz {

namespace {

constexpr int64_t kMaxRequestBytes = 1 << 20;

bool HasLineBreak(const std::vector<std::string>& lines) {
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find_first_of("\r\n") != std::string::npos;
  });
}

// Runs one request through the context as a handler would: fields of the command line, the
// data lines one by one, a name=value look-up, then the reply.
void ServeRequest(const std::vector<std::string>& lines) {
  TRxTx rx("RxTx fuzz", false);  // never started: no thread, no socket
  rx.SetRequestLines(lines);
  rx.BeginRequest();
  const int count = rx.ParamCount();
  FuzzCheck(count >= 1, "a request line has at least one field");
  for (int n = 0; n <= count + 1; ++n) {
    bool raised = false;
    try {
      rx.GetParam(n);
    } catch (const EKVSServer&) {
      raised = true;
    }
    FuzzCheck(raised == (n > count), "GetParam raises exactly past ParamCount");
  }
  FuzzCheck(!rx.RequireParams(count + 1,
                              "STAT\xA6"
                              "fuzz - "),
            "RequireParams past the count");
  const std::string cmd = rx.GetParam(1);
  rx.RequestValue("FIELDS");
  rx.RequestValue(cmd);

  size_t steps = 0;
  for (std::string line = rx.NextLine(); !line.empty(); line = rx.NextLine()) {
    FuzzCheck(++steps <= lines.size(), "NextLine ends");
    rx.ParseLine(line);
    for (int n = 0; n <= rx.ParamCount(); ++n) rx.GetParam(n);
    rx.AddReply(line);
  }
  FuzzCheck(rx.LineCursor() == static_cast<int>(lines.size()), "NextLine stops at the end");
  FuzzCheck(rx.CurrentLine().empty(), "no current line past the end");
  rx.ReplyUnknown(cmd);
  rx.ReplyOK();

  // A reply of several lines read back as a block gives the same lines, unless a line itself
  // holds a line break (a CR inside a single-line request is kept and echoed here).
  const std::vector<std::string>& reply = rx.ReplyLines();
  const std::string framed = FrameReply(reply);
  if (reply.size() >= 2 && !HasLineBreak(reply)) {
    TFifo back;
    back.Write(framed);
    std::vector<std::string> again;
    FuzzCheck(TryTakeRequest(back, again, INT64_MAX) == TakeResult::kComplete,
              "a framed reply reads back complete");
    FuzzCheck(again == reply, "a framed reply reads back unchanged");
    FuzzCheck(back.Count() == 0, "a framed reply is read back whole");
  }
}

}  // namespace

int FuzzRequest(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The same bytes twice: once read afresh after every piece, once with what the framing
  // remembered of the buffer (as a connection is read); both must see the same requests.
  TFifo buffer, remembered;
  TFrameScan scan;
  std::vector<std::string> lines, lines_remembered;
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(piece, bytes.size() - at);
    buffer.Write(bytes.substr(at, n));
    remembered.Write(bytes.substr(at, n));
    at += n;
    for (;;) {
      const int64_t before = buffer.Count();
      std::string problem;
      const TakeResult r = TryTakeRequest(buffer, lines, kMaxRequestBytes, &problem);
      const TakeResult r2 =
          TryTakeRequest(remembered, lines_remembered, kMaxRequestBytes, nullptr, &scan);
      FuzzCheck(r == r2, "remembering the scan does not change the outcome");
      FuzzCheck(buffer.Count() == remembered.Count(), "nor what is consumed");
      FuzzCheck(scan.examined <= static_cast<int64_t>(at), "no byte is searched twice");
      if (r == TakeResult::kBad) {
        FuzzCheck(!problem.empty(), "a refused request is described");
        FuzzCheck(problem.size() < 160, "a refusal is described in a few dozen bytes");
        return 0;  // the connection is closed
      }
      if (r == TakeResult::kNotYet) break;
      FuzzCheck(lines == lines_remembered, "nor the request lines");
      FuzzCheck(buffer.Count() < before, "a complete request consumes its bytes");
      size_t text = 0;
      for (const std::string& l : lines) text += l.size();
      FuzzCheck(static_cast<int64_t>(text) <= before - buffer.Count(),
                "request lines come from the consumed bytes");
      ServeRequest(lines);
    }
  }
  return 0;
}

}  // namespace kelvane::fuzz
