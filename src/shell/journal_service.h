#pragma once
// The JOURNAL service (field 2 without regard to letter case; a request without field 2 raises
// "Command Incomplete : ..." and the terminal gets no reply):
//   JOURNAL¦ADD¦<text>¦<text>...  each text becomes a journal-line message for the journal of
//                                 the requesting terminal's address (none: nothing happens;
//                                 nothing either while DisableJournals is on); OK.
//   JOURNAL¦CLIENTS               the connected terminals' addresses, then the journal keywords,
//                                 each as one comma-separated line (CommaText); OK.
//   JOURNAL¦GET¦<address>         the lines of that terminal's journal, or, when it has none,
//                                 the clerk messages, one reply line each; OK.
//   any other sub-command         OK.
//
// Threads: runs on a request worker. The journals belong to the main thread: lines are posted
// to it, and what a reply needs the main thread copies.

namespace kelvane {

class EventLoop;
class TJournalList;
class TRxTx;
class TServerIni;

void NetJournal(TRxTx& rx, EventLoop& loop, TJournalList& journals, TServerIni& ini);

}  // namespace kelvane
