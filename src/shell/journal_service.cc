/*
 * Answers JOURNAL requests by handing the work to the main thread's event loop: ADD is posted
 * without waiting, while CLIENTS and GET wait for their copies. Each branch then falls through to
 * the same ReplyOK.
 */
#include "shell/journal_service.h"

#include <string>
#include <vector>

#include "platform/event_loop.h"
#include "platform/strutil.h"
#include "server/net/rxtx.h"
#include "shell/journal_list.h"
#include "shell/server_ini.h"

namespace kelvane {

void NetJournal(TRxTx& rx, EventLoop& loop, TJournalList& journals, TServerIni& ini) {
  const std::string sub = rx.GetParam(2);
  if (SameText(sub, "ADD")) {
    if (!ini.ReadBoolSetting(kDisableJournals) && rx.ParamCount() >= 3) {
      std::vector<std::string> texts;
      for (int i = 3; i <= rx.ParamCount(); ++i) texts.push_back(rx.GetParam(i));
      // Address and texts are captured by value because the request may be over when this runs;
      // the OK therefore does not tell whether a journal took them.
      loop.Post([&journals, address = rx.PeerAddress(), texts = std::move(texts)] {
        for (const std::string& text : texts) {
          if (!journals.AddMessage(address, text)) return;  // no broadcast connection
        }
      });
    }
  } else if (SameText(sub, "CLIENTS")) {
    std::vector<std::string> addresses = loop.Call([&] { return journals.Addresses(); });
    rx.AddReply(CommaText(addresses));
    rx.AddReply(CommaText(ini.Keywords()));
  } else if (SameText(sub, "GET")) {
    const std::string address = rx.GetParam(3);
    std::vector<std::string> lines = loop.Call([&] {
      std::optional<std::vector<std::string>> journal = journals.Lines(address);
      // Only a missing journal leads to the clerk messages; an empty one gives no lines.
      return journal ? std::move(*journal) : journals.ClerkMessages().Messages();
    });
    for (std::string& line : lines) rx.AddReply(std::move(line));
  }
  rx.ReplyOK();
}

}  // namespace kelvane
