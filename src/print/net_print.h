#pragma once
// The PRINT service: the terminals' requests to the print spool.
//
//   PRINT¦REQUEST¦<printer>        "PRINT¦<printer>.Lnn", OK: a new preparation file
//   PRINT¦PRINT¦<file>             OK: the file becomes a queued job; "PRINT¦<printer>" is
//                                  broadcast to every terminal
//   PRINT¦DELETE¦<file>            OK: the file leaves the preparing list (it stays on disk)
//   PRINT¦NEXT¦<printer>           "PRINT¦<job>" ("PRINT¦" for none), OK
//   PRINT¦CONTENT¦<file>           "DATA", the file's lines, "¦DATA", OK
//   PRINT¦STATUS¦<word>¦<printer>¦<file>   OK: IDLE, PRINTING, ERROR, OFFLINE or COMPLETE
//   PRINT¦STATUS¦GET               "DATA", one line per printer, "¦DATA", OK
//   PRINT¦REDIRECT                 OK: the printers table is read again
//
// Every field is trimmed and upper-cased. When the command line holds nothing after PRINT, the
// sub-command and its fields are read from the next request line. File and printer names are
// plain names of the print folder: a name with "/", "\", ":", a NUL, or "." / ".." alone is
// refused with the sub-command's syntax-error reply, so nothing outside the folder is reached.
// A spool file that cannot be read, written or renamed is answered "STAT¦Net_Print - <message>".

#include "print/print_spool.h"
#include "server/net/rxtx.h"

namespace kelvane {

void NetPrint(TRxTx& rx, TPrintSpool& spool);

}  // namespace kelvane
