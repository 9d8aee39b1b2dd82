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

// Text from the request put into a reply: a control byte (a lone CR would start a line of its
// own at the terminal) is shown as "?".
std::string Shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (HasControlBytes(std::string_view(&c, 1))) c = '?';
  }
  return out;
}

// The reply of a refused request: the head and the whole command line.
void Refuse(TRxTx& rx, std::string_view head) { rx.AddReply(Line(head, Shown(rx.GetParam(0)))); }

// A spool file name or printer name as the print folder can take it: a plain name without
// control bytes. Anything else is, as the terminals are told, a file that does not exist or a
// printer with no usable name.
bool IsSpoolName(std::string_view name) { return IsPlainName(name) && !HasControlBytes(name); }

// A printer's name also makes the stem of its files, up to their first ".".
bool IsPrinterName(std::string_view name) {
  return IsSpoolName(name) && name.find('.') == std::string_view::npos;
}

void ReplyMissing(TRxTx& rx, TPrintSpool& spool, const std::string& file) {
  rx.AddReply(Line(kWhere, "File does not exist - " + Shown(spool.FullPath(file))));
}

void ReplyData(TRxTx& rx, const std::vector<std::string>& lines) {
  rx.AddReply("DATA");
  for (const std::string& line : lines) rx.AddReply(line);
  rx.AddReply(kDataEnd);
  rx.ReplyOK();
}

void Request(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string printer = NextTokenUpper(rest);
  if (printer.empty()) return Refuse(rx, kSyntaxError);
  const std::optional<std::string> file =
      IsPrinterName(printer) ? spool.Request(printer) : std::nullopt;
  if (!file) return rx.AddReply(Line(kWhere, "Could not assign print file : "));
  rx.AddReply(kPrintReply + *file);
  rx.ReplyOK();
}

void Submit(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string file = NextTokenUpper(rest);
  if (file.empty()) return Refuse(rx, kPrintSyntaxError);
  // Not broadcast either: the name would reach every terminal.
  if (!IsSpoolName(file)) return ReplyMissing(rx, spool, file);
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
  // A name that is not a spool file's is in no list: nothing to drop.
  if (IsSpoolName(file)) spool.DropPreparing(file);
  rx.ReplyOK();
}

void Next(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string printer = NextTokenUpper(rest);
  if (printer.empty()) return Refuse(rx, kSyntaxError);
  // No printer has such a name: it has no jobs, and no state to renew.
  rx.AddReply(kPrintReply + (IsPrinterName(printer) ? spool.Next(printer) : std::string()));
  rx.ReplyOK();
}

void Content(TRxTx& rx, TPrintSpool& spool, std::string& rest) {
  const std::string file = NextTokenUpper(rest);
  if (file.empty()) return Refuse(rx, kSyntaxError);
  if (!IsSpoolName(file)) return ReplyMissing(rx, spool, file);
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
  // A report naming no possible printer or job changes nothing, as one of an unknown printer.
  if (IsPrinterName(printer) && (file.empty() || IsSpoolName(file))) {
    spool.Status(word, printer, file);
  }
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
