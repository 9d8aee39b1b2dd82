#include "print/net_print.h"

#include "platform/filenames.h"
#include "platform/strutil.h"
#include "print/spool_files.h"

namespace kelvane {

namespace {

constexpr std::string_view kSyntaxError = "STAT\xA6Syntax Error : ";
constexpr std::string_view kPrintSyntaxError = "STAT\xA6Syntax Error - Net_Print : ";
constexpr std::string_view kWhere = "STAT\xA6Net_Print - ";
const std::string kPrintReply = "PRINT\xA6";
const std::string kDataEnd =
    "\xA6"
    "DATA";

std::string Line(std::string_view head, std::string_view text) {
  std::string line(head);
  line += text;
  return line;
}

// The reply of a refused request: the head and the whole command line.
void Refuse(TRxTx& rx, std::string_view head) { rx.AddReply(Line(head, rx.GetParam(0))); }

void ReplyData(TRxTx& rx, const std::vector<std::string>& lines) {
  rx.AddReply("DATA");
  for (const std::string& line : lines) rx.AddReply(line);
  rx.AddReply(kDataEnd);
  rx.ReplyOK();
}

void Request(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string printer = NextTokenUpper(rest);
  if (!IsPlainName(printer)) return Refuse(rx, kSyntaxError);
  const std::optional<std::string> file = spool.Request(printer);
  if (!file) return rx.AddReply(Line(kWhere, "Could not assign print file : "));
  rx.AddReply(kPrintReply + *file);
  rx.ReplyOK();
}

void Submit(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string file = NextTokenUpper(rest);
  if (!IsPlainName(file)) return Refuse(rx, kPrintSyntaxError);
  const TPrintSpool::SubmitResult result = spool.Submit(file);
  switch (result.outcome) {
    case TPrintSpool::SubmitOutcome::kOk:
      return rx.ReplyOK();
    case TPrintSpool::SubmitOutcome::kMissing:
      return rx.AddReply(Line(kWhere, "File does not exist - " + result.text));
    case TPrintSpool::SubmitOutcome::kNoNumber:
      return rx.AddReply(Line(kWhere, "Could not print file - " + result.text));
    case TPrintSpool::SubmitOutcome::kFailed:
      return rx.AddReply(Line(kWhere, result.text));
  }
}

void Delete(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string file = NextTokenUpper(rest);
  if (!IsPlainName(file)) return Refuse(rx, kSyntaxError);
  spool.DropPreparing(file);
  rx.ReplyOK();
}

void Next(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string printer = NextTokenUpper(rest);
  if (!IsPlainName(printer)) return Refuse(rx, kSyntaxError);
  rx.AddReply(kPrintReply + spool.Next(printer));
  rx.ReplyOK();
}

void Content(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string file = NextTokenUpper(rest);
  if (!IsPlainName(file)) return Refuse(rx, kSyntaxError);
  std::vector<std::string> lines;
  try {
    lines = spool.Content(file);
  } catch (const EPrintSpool& e) {
    return rx.AddReply(Line(kWhere, e.what()));
  }
  ReplyData(rx, lines);
}

void Status(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string word = NextTokenUpper(rest);
  if (word == "GET") return ReplyData(rx, spool.StatusLines());
  const std::string printer = NextTokenUpper(rest);
  const std::string file = NextTokenUpper(rest);
  if (!IsPlainName(printer) || (!file.empty() && !IsPlainName(file))) {
    return Refuse(rx, kSyntaxError);
  }
  spool.Status(word, printer, file);
  rx.ReplyOK();
}

void Redirect(TRxTx& rx, TPrintSpool& spool) {
  const std::string failure = spool.LoadPrinters();
  if (!failure.empty()) return rx.AddReply(Line(kWhere, failure));
  rx.ReplyOK();
}

}  // namespace

void NetPrint(TRxTx& rx, TPrintSpool& spool) {
  std::string rest = TextAfter(rx.GetParam(0), kSepStr);
  if (IsBlank(rest)) rest = rx.NextLine();
  if (IsBlank(rest)) return Refuse(rx, kSyntaxError);
  const std::string command = NextTokenUpper(rest);
  if (command == "REQUEST") return Request(rx, spool, rest);
  if (command == "PRINT") return Submit(rx, spool, rest);
  if (command == "DELETE") return Delete(rx, spool, rest);
  if (command == "NEXT") return Next(rx, spool, rest);
  if (command == "CONTENT") return Content(rx, spool, rest);
  if (command == "STATUS") return Status(rx, spool, rest);
  if (command == "REDIRECT") return Redirect(rx, spool);
  rx.ReplyUnknown(command);
}

}  // namespace kelvane
