// The console's JSON API: what the pages read and the operator's actions.

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/codepage.h"
#include "platform/errors.h"
#include "platform/event_loop.h"
#include "platform/filenames.h"
#include "platform/strutil.h"
#include "platform/version.h"
#include "print/srvprinter.h"
#include "server/crash_report.h"
#include "server/srvmain.h"
#include "server/status_log.h"
#include "shell/clerk_sound.h"
#include "shell/console/console_json.h"
#include "shell/console/console_server.h"
#include "shell/console/console_setup.h"
#include "shell/data_path.h"
#include "shell/journal_list.h"
#include "shell/maintenance.h"
#include "shell/server_ini.h"
#include "shell/set_data_path.h"
#include "store/tdstore.h"

namespace kelvane {

using ConsoleJson::Ansi;
using nlohmann::json;

namespace {

// The number of journal lines a column shows; the day file keeps them all.
constexpr size_t kShownJournalLines = 500;

// dump() throws on a string that is not valid UTF-8, so text has to be in that encoding by the
// time it gets here. The status is left alone, so a handler that wants something other than
// success sets it itself.
void Reply(httplib::Response& res, const json& j) { res.set_content(j.dump(), "application/json"); }

// Replies with the status and the text as a JSON error. The page's api() throws for such a status
// and shows the text to the operator. Handlers write "return Fail(...)" to stop at the same time.
void Fail(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(ConsoleJson::Error(text), "application/json");
}

// The request's JSON object; nullopt (and a 400 reply) for anything else.
std::optional<json> Body(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, malformed text gives a discarded value. That is no object either,
  // so the one check below covers broken JSON as well as arrays, numbers and strings.
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) {
    Fail(res, 400, "The request needs a JSON object");
    return std::nullopt;
  }
  return j;
}

// A missing key and a value that is not a string both give an empty string, so callers need only
// one test: ListOf("") finds no list, and an empty folder is refused.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The names are the data-list values of the page's button rows, and also the keys under which
// /api/printers sends the two lists. All three places have to agree.
std::optional<TListBox> ListOf(const std::string& name) {
  if (name == "jobs") return TListBox::lbPrintList;
  if (name == "preparing") return TListBox::lbPreparing;
  return std::nullopt;
}

// Gives one inner array of text rows for each message, in the order of the entries. That order
// matters: the page sends a message's position in the outer array back as the index to bump off.
json Rows(const std::vector<std::string>& entries) {
  json out = json::array();
  for (const std::string& e : entries) {
    json rows = json::array();
    for (const std::string& r : TClerkMessages::Rows(e)) rows.push_back(Ansi(r));
    out.push_back(rows);
  }
  return out;
}

// The page chooses its buttons by these words: "yesno" gives Yes and No, "okcancel" gives OK and
// Cancel, and the rest gets a single OK. A new kind therefore needs a word here and a case in the
// script.
const char* KindName(TConsoleDialogs::Kind kind) {
  switch (kind) {
    case TConsoleDialogs::Kind::kMessage:
      return "message";
    case TConsoleDialogs::Kind::kOkCancel:
      return "okcancel";
    case TConsoleDialogs::Kind::kYesNo:
      return "yesno";
  }
  return "message";
}

}  // namespace

// The handlers run on the HTTP library's threads. State that belongs to the main thread is reached
// through p.loop: Call waits and hands back the result, Post only queues the work. The lambdas may
// keep p by reference after this method returns because it names the member parts_, not a local
// copy.
void TConsoleServer::AddApiRoutes() {
  httplib::Server& http = *http_;
  TServerParts& p = parts_;

  // The status bar and the displays: read without the main thread, so they stay live while it
  // is busy (a reindex shows its progress on Total Activity).
  http.Get("/api/status", [&p](const httplib::Request&, httplib::Response& res) {
    json j;
    // The page colours this panel by whether the text ends in ONLINE, so a change of wording here
    // also changes the colour.
    j["panel0"] = p.window.StatusPanel0();
    j["panel1"] = p.window.StatusPanel1();
    // The PLU source is optional. Without one the panel is sent empty, as calling an unset
    // function would throw.
    j["plu"] = p.plu_status ? Ansi(p.plu_status()) : "";
    j["caption"] = "Kelvane Server: V" + ServerVersion();
    j["data_path"] = p.data_path;
    json requests = json::array(), replies = json::array();
    for (const std::string& l : p.window.RequestDisplay()) requests.push_back(Ansi(l));
    for (const std::string& l : p.window.ReplyDisplay()) replies.push_back(Ansi(l));
    j["requests"] = requests;
    j["replies"] = replies;
    Reply(res, j);
  });
  http.Get("/api/clients", [&p](const httplib::Request&, httplib::Response& res) {
    json clients = json::array();
    // Both lists are taken in one turn of the main thread, so position i means the same client in
    // each. Two separate calls could let a terminal come or go in between and shift the names.
    p.loop.Call([&] {
      std::vector<TfSrvMain::ConnectedClient> list = p.window.ConnectedClients();
      std::vector<std::string> names = p.window.ConnectedClientNames();
      for (size_t i = 0; i < list.size(); ++i) {
        // A client without a name entry is shown by its address. The page prints the address
        // beside the name only where the two differ.
        clients.push_back({{"address", list[i].address},
                           {"name", Ansi(i < names.size() ? names[i] : list[i].address)}});
      }
    });
    Reply(res, json{{"clients", clients}});
  });

  http.Get("/api/journals", [&p](const httplib::Request&, httplib::Response& res) {
    json j;
    j["width"] = p.ini.ReadIntSetting(kJournalWidth);
    const std::vector<std::string> keywords = p.ini.Keywords();
    json columns = json::array();
    // All columns are gathered in one turn, so the addresses, titles and lines belong to the same
    // moment. They follow the order of Addresses(), which the page keeps as the starting order for
    // its rearrange dialog.
    p.loop.Call([&] {
      for (const std::string& address : p.journals.Addresses()) {
        json lines = json::array();
        std::vector<std::string> all =
            p.journals.Lines(address).value_or(std::vector<std::string>{});
        // With 1200 lines this starts at 700 and sends 700 to 1199; with 300 it starts at 0. The
        // comparison has to come first, since size_t is unsigned and 300 - 500 would wrap to a
        // huge index.
        size_t first = all.size() > kShownJournalLines ? all.size() - kShownJournalLines : 0;
        for (size_t i = first; i < all.size(); ++i) {
          // The keywords are looked for in the stored line, while the page gets the display form
          // of it. A match can thus come from text that the display form changes.
          lines.push_back({{"t", Ansi(JournalDisplayText(all[i]))},
                           {"hot", ContainsKeyword(all[i], keywords)}});
        }
        columns.push_back(
            {{"address", address}, {"title", Ansi(p.journals.Title(address))}, {"lines", lines}});
      }
    });
    j["columns"] = columns;
    Reply(res, j);
  });
  http.Post("/api/journals/order", [this, &p](const httplib::Request& req, httplib::Response& res) {
    std::optional<json> body = Body(req, res);
    if (!body) return;
    std::vector<std::string> order;
    // A body without "order" gives no elements here, because the lookup adds a null and looping
    // over null does nothing. Entries that are not strings are skipped.
    for (const json& a : (*body)["order"]) {
      if (a.is_string()) order.push_back(a.get<std::string>());
    }
    // Rearrange gives back a text only when it refuses the new order.
    std::optional<std::string> refused = p.loop.Call([&] { return p.journals.Rearrange(order); });
    if (refused) {
      dialogs_.ShowMessageBox(*refused, std::string(journals::kClientListChangedTitle));
      // The refusal goes out with a success status, so the page's api() does not throw. Its
      // rearrange dialog closes, and the message box queued above tells the operator why.
      Reply(res, json{{"error", Ansi(*refused)}});
      return;
    }
    Reply(res, json::object());
  });
  http.Get("/api/journals/save", [&p](const httplib::Request& req, httplib::Response& res) {
    const std::string address = req.get_param_value("address");
    std::string file;
    try {
      // SaveAs writes the file on the main thread and returns its path. Its EKVSServer error comes
      // back through Call to this thread, where it becomes a 404.
      file = p.loop.Call([&] { return p.journals.SaveAs(address); });
    } catch (const EKVSServer& e) {
      Fail(res, 404, e.what());
      return;
    }
    // Binary mode keeps the line ends as they are in the file, so the download matches it byte for
    // byte.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Only the last part of the path is offered as the download name; the folder on the server
    // stays out of the header.
    const std::string name = std::filesystem::path(file).filename().string();
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    // Unlike the JSON replies, the text is not converted, so the charset has to name the code page
    // of the stored bytes.
    res.set_content(text.str(), "text/plain; charset=windows-1252");
  });

  http.Get("/api/clerk", [&p](const httplib::Request&, httplib::Response& res) {
    json j;
    // One turn for both lists: a message that is being bumped off at this moment shows up in one
    // of them, not in both or neither.
    p.loop.Call([&] {
      j["messages"] = Rows(p.journals.ClerkMessages().Messages());
      j["bumped"] = Rows(p.journals.ClerkMessages().Bumped());
    });
    Reply(res, j);
  });
  http.Post("/api/clerk/bump", [this, &p](const httplib::Request& req, httplib::Response& res) {
    std::optional<json> body = Body(req, res);
    if (!body) return;
    // The parser gives an unsigned number only for whole values from 0 up. A negative, a fraction,
    // a string or a missing index ends here, before the conversion to size_t.
    if (!(*body)["index"].is_number_unsigned()) return Fail(res, 400, "index expected");
    const size_t index = (*body)["index"].get<size_t>();
    if (!p.loop.Call([&] { return p.journals.ClerkMessages().BumpOff(index); })) {
      return Fail(res, 404, "No such clerk message");
    }
    // Open pages answer this topic by reading both clerk lists again, so the other consoles follow
    // too.
    Notify("clerk");
    Reply(res, json::object());
  });
  http.Get("/api/clerk-wav", [&p](const httplib::Request&, httplib::Response& res) {
    // Only the sound the setting names, from the data folder's sound folder; never a file the
    // page picks, nor one elsewhere on the machine.
    std::optional<std::string> bytes =
        ReadClerkSound(p.data_path, p.ini.ReadTextSetting(kClerkWav));
    if (!bytes) return Fail(res, 404, "No clerk sound");
    res.set_content(*bytes, "audio/wav");
  });

  http.Get("/api/printers", [&p](const httplib::Request&, httplib::Response& res) {
    json j;
    json panels = json::array();
    p.loop.Call([&] {
      for (const TPrinterPanel& panel : p.printer.PrettyStatus()) {
        // "picture" is an index into the script's picture table: 0 ready, 1 printing, 2 offline or
        // waiting, 3 error, 4 no status. Reordering either side would show the wrong state.
        panels.push_back({{"item", Ansi(panel.item_text)},
                          {"description", Ansi(panel.description)},
                          {"jobs", Ansi(panel.jobs)},
                          {"state", Ansi(panel.state_line)},
                          {"picture", panel.picture},
                          {"redirect", Ansi(panel.redirect_line)},
                          {"last_poll", Ansi(panel.last_poll)},
                          {"store_terminal", Ansi(panel.store_terminal)}});
      }
      // The page sends these same strings back to name the jobs to view or delete, so they must
      // stay in the form that View and Delete look up.
      j["jobs"] = p.printer.Items(TListBox::lbPrintList);
      j["preparing"] = p.printer.Items(TListBox::lbPreparing);
    });
    j["panels"] = panels;
    Reply(res, j);
  });
  http.Get("/api/printers/view", [&p](const httplib::Request& req, httplib::Response& res) {
    std::optional<TListBox> list = ListOf(req.get_param_value("list"));
    if (!list) return Fail(res, 400, "list must be jobs or preparing");
    const std::string item = req.get_param_value("item");
    TViewResult view = p.loop.Call([&] { return p.printer.View(*list, item); });
    // An item that cannot be viewed is still a successful reply. The error field only makes the
    // page title its dialog Error instead of Information; the text is shown either way.
    Reply(res, json{{"error", view.error}, {"text", Ansi(view.text)}});
  });
  http.Post("/api/printers/delete",
            [this, &p](const httplib::Request& req, httplib::Response& res) {
              std::optional<json> body = Body(req, res);
              if (!body) return;
              std::optional<TListBox> list = ListOf(Text(*body, "list"));
              if (!list) return Fail(res, 400, "list must be jobs or preparing");
              const std::string action = Text(*body, "action");
              std::vector<std::string> items;
              // Missing items give an empty list, and entries that are not strings are skipped.
              for (const json& i : (*body)["items"]) {
                if (i.is_string()) items.push_back(i.get<std::string>());
              }
              p.loop.Call([&] {
                // Cancelling all works on the whole list and ignores the items sent with it. Any
                // other action deletes just the named items.
                if (action == "cancel_all") {
                  p.printer.CancelAll(*list);
                } else {
                  p.printer.Delete(*list, items);
                }
              });
              Notify("printers");
              Reply(res, json::object());
            });
  http.Post("/api/printers/clear-all", [this, &p](const httplib::Request&, httplib::Response& res) {
    p.loop.Call([&] { p.printer.btnClearAllClick(); });
    Notify("printers");
    Reply(res, json::object());
  });

  // Sends the waiting dialogs in list order. The page shows only the first and reads the list
  // again once it is answered, so the others wait their turn.
  http.Get("/api/dialogs", [this](const httplib::Request&, httplib::Response& res) {
    json list = json::array();
    for (const TConsoleDialogs::Dialog& d : dialogs_.List()) {
      list.push_back({{"id", d.id},
                      {"kind", KindName(d.kind)},
                      {"title", Ansi(d.title)},
                      {"text", Ansi(d.text)},
                      {"centred", d.centred}});
    }
    Reply(res, json{{"dialogs", list}});
  });
  http.Post("/api/dialogs/answer", [this](const httplib::Request& req, httplib::Response& res) {
    std::optional<json> body = Body(req, res);
    if (!body) return;
    // Built once and then only read, so handlers on several threads can share it. The words are
    // the ones the page's buttons send.
    static const std::map<std::string, QuestionAnswer> kAnswers = {
        {"ok", QuestionAnswer::kOk},
        {"cancel", QuestionAnswer::kCancel},
        {"yes", QuestionAnswer::kYes},
        {"no", QuestionAnswer::kNo}};
    auto answer = kAnswers.find(Text(*body, "answer"));
    // A missing answer arrives as an empty string, which is not in the table, and a missing id as
    // null; both end in the same reply.
    if (answer == kAnswers.end() || !(*body)["id"].is_number_unsigned()) {
      return Fail(res, 400, "id and answer (ok, cancel, yes, no) expected");
    }
    // Called directly and not through p.loop: the exit action asks its question on the main thread
    // and is still waiting there, so the answer must not depend on getting a turn on that thread.
    // An id that is gone, or an answer the dialog does not offer, gives 404.
    if (!dialogs_.Answer((*body)["id"].get<uint64_t>(), answer->second)) {
      return Fail(res, 404, "No such dialog waiting for that answer");
    }
    Reply(res, json::object());
  });

  http.Get("/api/setup", [this, &p](const httplib::Request&, httplib::Response& res) {
    TSetupValues v = p.loop.Call([&] { return ReadSetupValues(p.ini, p.data_path, p.store); });
    Reply(res, SetupJson(v, secrets_));
  });
  http.Post("/api/setup", [this, &p](const httplib::Request& req, httplib::Response& res) {
    std::optional<json> body = Body(req, res);
    if (!body) return;
    // Starts from what is stored: a field the page leaves out keeps its value.
    TSetupValues v = p.loop.Call([&] { return ReadSetupValues(p.ini, p.data_path, p.store); });
    // The fields are applied to the local copy. When one is refused the request ends here and
    // nothing has been written.
    std::string error = SetupFromJson(*body, &v);
    if (!error.empty()) return Fail(res, 400, error);
    p.loop.Call([&] {
      WriteSetupValues(p.ini, p.data_path, v, secrets_);
      p.journals.Layout();  // a new column width shows at once
    });
    // Makes the open pages fetch the columns again, and with them the new width.
    Notify("journals");
    Notify("setup");
    Reply(res, json::object());
  });
  http.Post("/api/setup/orvex", [this, &p](const httplib::Request& req, httplib::Response& res) {
    std::optional<json> body = Body(req, res);
    if (!body) return;
    TSetupValues v = p.loop.Call([&] { return ReadSetupValues(p.ini, p.data_path, p.store); });
    // The page sends the whole setup form here, so a bad value on another tab also stops this
    // request, although only the orvex part is written below.
    std::string error = SetupFromJson(*body, &v);
    if (!error.empty()) return Fail(res, 400, error);
    p.loop.Call([&] { WriteOrvexValues(p.ini, v.orvex, secrets_); });
    dialogs_.ShowMessageBox("Sending successful", "Orvex BI");
    Reply(res, json::object());
  });
}

void TConsoleServer::AddActionRoutes() {
  httplib::Server& http = *http_;
  TServerParts& p = parts_;
  // Captures only this, so it can be copied into queued work and used after the request that
  // queued it is over.
  auto message_box = [this](const std::string& message, const std::string& title) {
    dialogs_.ShowMessageBox(message, title);
  };

  http.Post("/api/action/debug-report", [&p](const httplib::Request&, httplib::Response& res) {
    // Waits for the report, because its path is part of the reply. The page reads an empty path as
    // a report that could not be written.
    std::string path =
        p.loop.Call([] { return CrashReport::Report("VCL", "Debug break by user"); });
    Reply(res, json{{"report", path}});
  });
  // The long actions run on the main thread after the reply; their end shows as a message box.
  http.Post("/api/action/reindex", [&p, message_box](const httplib::Request&,
                                                     httplib::Response& res) {
    // The task runs after this handler has returned, so it holds its own copy of message_box; p
    // refers to the member and stays valid.
    p.loop.Post([&p, message_box] { MenuReindex(p.window, p.dm, message_box, &p.store, p.stock); });
    // 202 means accepted, not finished. The page takes it as success and shows the Total Activity
    // tab, where the progress appears.
    res.status = 202;
    Reply(res, json::object());
  });
  http.Post("/api/action/reset-suspended",
            [&p, message_box](const httplib::Request&, httplib::Response& res) {
              p.loop.Post([&p, message_box] { ResetSuspendedSales(p.data_path, message_box); });
              res.status = 202;
              Reply(res, json::object());
            });
  http.Post("/api/action/exit", [this, &p](const httplib::Request&, httplib::Response& res) {
    // Queued and not waited for: the question below is answered by a separate request, and a
    // waiting handler would hold this one open until the operator decides.
    p.loop.Post([this, &p] {
      // Stays true when the confirmation is turned off, so the server then closes without asking.
      // With no stored setting the question is asked.
      bool yes = true;
      if (p.ini.ReadBool("UI", "ConfirmQuit", true)) {
        yes = dialogs_.AskYesNo(std::string(kConfirmQuitQuestion), "Are You Sure?");
      }
      LogVerbose("VCL", yes ? "CloseQuery: True" : "CloseQuery: False");
      if (yes) p.close();
    });
    res.status = 202;
    Reply(res, json::object());
  });

  http.Get("/api/folders", [&p](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path");
    // The folder dialog opens with an empty path and so starts at the current data folder.
    if (path.empty()) path = p.data_path;
    std::error_code ec;
    // Resolves "..", "." and links, but accepts a path whose last parts do not exist. That is why
    // the folder test has to follow.
    std::filesystem::path dir = std::filesystem::weakly_canonical(path, ec);
    if (ec || !std::filesystem::is_directory(dir, ec)) return Fail(res, 404, "No such folder");
    json dirs = json::array();
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(
             dir, std::filesystem::directory_options::skip_permission_denied, ec)) {
      // Has its own error code, so an entry that cannot be examined counts as no folder and is
      // left out without touching ec.
      std::error_code ec2;
      if (e.is_directory(ec2)) names.push_back(e.path().filename().string());
    }
    // The directory iterator promises no order, so the names are sorted to keep the list steady
    // between visits.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) dirs.push_back(n);
    // The parent of a root folder is the root itself, and the page leaves out its ".." row when
    // the two are equal. "valid" decides whether the page lets the operator use this folder.
    Reply(res, json{{"path", dir.string()},
                    {"parent", dir.parent_path().string()},
                    {"dirs", dirs},
                    {"valid", IsValidDataPath(dir.string())}});
  });
  http.Post("/api/action/data-path",
            [&p, message_box](const httplib::Request& req, httplib::Response& res) {
              std::optional<json> body = Body(req, res);
              if (!body) return;
              const std::string folder = Text(*body, "folder");
              if (folder.empty()) return Fail(res, 400, "folder expected");
              // The folder is written into the alias file: one line, of a sane length.
              if (HasControlBytes(folder) || folder.size() > 4096) {
                return Fail(res, 400, "folder must be a path without control characters");
              }
              // Takes a copy of the folder, since the request is gone by the time this runs. The
              // folder is judged again here, so an invalid one is reported in a message box and
              // not in the reply.
              p.loop.Post([&p, folder, message_box] {
                switch (ChangeDataPath(p.data_path_change, folder)) {
                  case DataPathChange::kInvalid:
                    message_box("No POSSETUP.DBF in " + folder, "Locate database files");
                    break;
                  case DataPathChange::kUnchanged:
                    message_box(folder + " is the data path already", "Locate database files");
                    break;
                  // The remaining results open no box from here.
                  default:
                    break;
                }
              });
              res.status = 202;
              Reply(res, json::object());
            });
}

}  // namespace kelvane
