// The operator console's HTTP API in the running program: who gets in, and what each action
// changes in the server (journals, clerk messages, settings on disk, the print spool, questions).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "console_fixture.h"
#include "shell/console/console_secret.h"

namespace kelvane {
namespace {

using nlohmann::json;

int FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// An open event stream of the console, as a page holds it, collecting what arrives.
class EventStream {
 public:
  EventStream(ConsoleServer& server, const std::string& cookie, bool displays)
      : http_("127.0.0.1", server.console_port) {
    http_.set_read_timeout(300, 0);
    thread_ = std::thread([this, cookie, displays] {
      http_.Get(displays ? "/api/events?displays=1" : "/api/events", {{"Cookie", cookie}},
                [this](const char* data, size_t n) {
                  std::lock_guard lock(mu_);
                  text_.append(data, n);
                  return true;
                });
    });
  }
  ~EventStream() {
    http_.stop();
    thread_.join();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  httplib::Client http_;
  std::thread thread_;
  std::mutex mu_;
  std::string text_;
};

TEST(ConsoleApi, LoginIsRequiredAndEveryChangeCarriesOriginAndSessionToken) {
  ConsoleServer server;
  ASSERT_TRUE(server.created_ok);
  // The password is kept only as a hash, readable by the owner alone.
  const std::string hash = ReadFileText(server.config / kConsolePasswordFile);
  EXPECT_EQ(hash.rfind("$argon2", 0), 0u) << hash;
  EXPECT_EQ(hash.find(kConsolePassword), std::string::npos);
  EXPECT_EQ(FileMode(server.config / kConsolePasswordFile), 0600);
  ASSERT_TRUE(server.Start()) << server.banner;

  httplib::Client anon("127.0.0.1", server.console_port);
  auto status_of = [](const httplib::Result& r) { return r ? r->status : -1; };
  EXPECT_EQ(status_of(anon.Get("/api/status")), 401);
  EXPECT_EQ(status_of(anon.Get("/api/journals")), 401);

  ConsoleSession wrong(server);
  EXPECT_EQ(status_of(wrong.Login("not the password")), 401);
  // A login posted from another site's page is refused before the password is looked at.
  httplib::Result foreign =
      anon.Post("/api/login", {{"Origin", "http://evil.example"}},
                json{{"password", kConsolePassword}}.dump(), "application/json");
  EXPECT_EQ(status_of(foreign), 403);
  EXPECT_TRUE(foreign && foreign->get_header_value("Set-Cookie").empty());

  ConsoleSession s(server);
  httplib::Result login = s.Login();
  ASSERT_EQ(status_of(login), 200);
  const std::string cookie = login->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  int status = 0;
  json st = s.Get("/api/status", &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(st["panel0"], "Server: ONLINE");
  EXPECT_EQ(st["panel1"].get<std::string>().rfind("Connections: ", 0), 0u) << st.dump();

  // A state-changing request with the session cookie but without what proves it comes from the
  // console's own page.
  struct Case {
    const char* what;
    httplib::Headers headers;
  } cases[] = {
      {"no token", {{"Cookie", s.Cookie()}, {"Origin", server.Origin()}}},
      {"wrong token",
       {{"Cookie", s.Cookie()}, {"Origin", server.Origin()}, {"X-Console-Token", "00"}}},
      {"other origin",
       {{"Cookie", s.Cookie()}, {"Origin", "http://evil.example"}, {"X-Console-Token", s.Token()}}},
      {"no origin", {{"Cookie", s.Cookie()}, {"X-Console-Token", s.Token()}}},
      {"no session", {{"Origin", server.Origin()}, {"X-Console-Token", s.Token()}}},
  };
  for (const Case& c : cases) {
    httplib::Result r =
        anon.Post("/api/setup", c.headers, json{{"journal_width", 250}}.dump(), "application/json");
    EXPECT_TRUE(status_of(r) == 403 || status_of(r) == 401) << c.what << " " << status_of(r);
  }
  EXPECT_EQ(ReadFileText(server.data / "Server.Ini").find("JournalWidth=250"), std::string::npos);
  EXPECT_EQ(s.Post("/api/setup", json{{"journal_width", 250}}), 200);
  EXPECT_NE(ReadFileText(server.data / "Server.Ini").find("JournalWidth=250"), std::string::npos);

  // Logged out, the cookie opens nothing.
  EXPECT_EQ(s.Post("/api/logout", json::object()), 200);
  s.Get("/api/status", &status);
  EXPECT_EQ(status, 401);

  // Wrong passwords are counted per address (the right one above cleared the count): after
  // five, even the right one is held back for a while.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_of(wrong.Login("guess " + std::to_string(i))), 401);
  EXPECT_EQ(status_of(wrong.Login()), 429);
}

TEST(ConsoleApi, JournalsClerkMessagesAndSetupChangeTheServer) {
  ConsoleServer server;
  ASSERT_TRUE(server.created_ok);
  ASSERT_TRUE(server.Start()) << server.banner;
  ConsoleSession s(server);
  ASSERT_EQ(s.Login()->status, 200);

  // Setup "Done": the settings and the pre-load list on disk.
  ASSERT_EQ(s.Post("/api/setup", json{{"keywords", {"VOID"}},
                                      {"journal_width", 360},
                                      {"preload", {"001"}},
                                      {"confirm_quit", true}}),
            200);
  const std::string ini = ReadFileText(server.data / "Server.Ini");
  EXPECT_NE(ini.find("JournalWidth=360"), std::string::npos) << ini;
  EXPECT_NE(ini.find("JournalKeywords=VOIDCR/LF"), std::string::npos) << ini;
  EXPECT_EQ(ReadFileText(server.data / "PreLoad.txt").substr(0, 3), "001");
  // The dialog's rules, and the type, length and characters of every field: nothing is stored
  // when one is broken. A line break would start a section of its own in Server.Ini.
  const std::string injected = "x.wav\r\n[Samba]\r\nSmbStatus=/tmp/run-me";
  for (const json& bad : {
           json{{"journal_width", 199}},
           json{{"journal_width", 401}},
           json{{"journal_width", "300"}},
           json{{"journal_save_period", 366}},
           json{{"preload", {"12"}}},
           json{{"preload", {" 07"}}},
           json{{"preload", {"1\n2"}}},
           json{{"preload", "001"}},
           json{{"orvex", {{"freq", 4}}}},
           json{{"clerk_wav", injected}},
           json{{"clerk_wav", 7}},
           json{{"keywords", {"VOID\r\n[Samba]"}}},
           json{{"keywords", {1}}},
           json{{"keywords", {std::string(256, 'k')}}},
           json{{"beep", "yes"}},
           json{{"orvex", "on"}},
           json{{"orvex", {{"server", "ftp\r\n[Samba]"}}}},
           json{{"orvex", {{"login", std::string(300, 'a')}}}},
           json{{"orvex", {{"password", "pw\n"}}}},
       }) {
    json reply;
    EXPECT_EQ(s.Post("/api/setup", bad, &reply), 400) << bad.dump();
    EXPECT_FALSE(reply["error"].get<std::string>().empty()) << bad.dump();
  }
  EXPECT_EQ(s.Post("/api/setup/orvex", json{{"orvex", {{"server", "a\rb"}}}}), 400);
  EXPECT_EQ(s.Post("/api/action/data-path", json{{"folder", "/srv/pos\n[Alias]"}}), 400);
  EXPECT_EQ(ReadFileText(server.data / "Server.Ini"), ini);
  EXPECT_EQ(ReadFileText(server.data / "PreLoad.txt").substr(0, 3), "001");

  // A terminal on the broadcast port gets a column; its lines arrive there.
  Terminal broadcast(server.broadcast_port);
  ASSERT_TRUE(broadcast.connected());
  ASSERT_TRUE(WaitFor([&] { return s.Get("/api/clients")["clients"].size() == 1; }, 10000ms));
  EXPECT_EQ(s.Get("/api/clients")["clients"][0]["address"], "127.0.0.1");
  auto ok = [](const std::vector<std::string>& reply) {
    return !reply.empty() && reply.back().rfind("STAT" + kSep + "OK", 0) == 0;
  };
  ASSERT_TRUE(ok(server.Ask("JOURNAL" + kSep + "ADD" + kSep + "Sale 1" + kSep + "void item 3" +
                            kSep + "\xFFManager please")));
  json journals;
  ASSERT_TRUE(WaitFor(
      [&] {
        journals = s.Get("/api/journals");
        return journals["columns"].size() == 1 && journals["columns"][0]["lines"].size() == 2;
      },
      10000ms))
      << journals.dump();
  EXPECT_EQ(journals["width"], 360);
  EXPECT_EQ(journals["columns"][0]["lines"],
            json::parse(R"([{"t":"Sale 1","hot":false},{"t":"void item 3","hot":true}])"));

  // The clerk message, and the close glyph bumping it off.
  json clerk = s.Get("/api/clerk");
  ASSERT_EQ(clerk["messages"].size(), 1u) << clerk.dump();
  EXPECT_EQ(clerk["messages"][0][1], "Manager please");
  EXPECT_EQ(s.Post("/api/clerk/bump", json{{"index", 1}}), 404);
  EXPECT_EQ(s.Post("/api/clerk/bump", json{{"index", 0}}), 200);
  clerk = s.Get("/api/clerk");
  EXPECT_TRUE(clerk["messages"].empty());
  ASSERT_EQ(clerk["bumped"].size(), 1u);
  EXPECT_EQ(clerk["bumped"][0][1], "Manager please");

  // "Save as..." downloads the journal and keeps the file; the next proposal is the next number.
  for (const char* n : {"_0.txt", "_1.txt"}) {
    httplib::Result r =
        s.Http().Get("/api/journals/save?address=127.0.0.1", {{"Cookie", s.Cookie()}});
    ASSERT_TRUE(r && r->status == 200);
    EXPECT_EQ(r->body, "Sale 1\r\nvoid item 3\r\n");
    EXPECT_NE(r->get_header_value("Content-Disposition").find(n), std::string::npos)
        << r->get_header_value("Content-Disposition");
  }
  // Rearranging with a list that no longer matches the connected clients changes nothing.
  json reply;
  EXPECT_EQ(s.Post("/api/journals/order", json{{"order", {"10.0.0.9"}}}, &reply), 200);
  EXPECT_EQ(reply["error"], "Client list has been changed. All changes will be discarded");
  EXPECT_FALSE(std::filesystem::exists(server.data / "Journals.txt"));
  EXPECT_EQ(s.Post("/api/journals/order", json{{"order", {"127.0.0.1"}}}, &reply), 200);
  EXPECT_EQ(ReadFileText(server.data / "Journals.txt"), "127.0.0.1\r\n");

  // The Orvex BI password is sealed at rest and never sent back.
  ASSERT_EQ(
      s.Post("/api/setup/orvex",
             json{{"orvex",
                   {{"enabled", true}, {"server", "ftp.example"}, {"password", "s3cret-pw"}}}}),
      200);
  const std::string sealed_ini = ReadFileText(server.data / "Server.Ini");
  EXPECT_EQ(sealed_ini.find("s3cret-pw"), std::string::npos);
  const size_t at = sealed_ini.find("Password=");
  ASSERT_NE(at, std::string::npos) << sealed_ini;
  const std::string sealed = sealed_ini.substr(at + 9, sealed_ini.find('\r', at) - at - 9);
  EXPECT_EQ(TSecretBox(server.config.path()).Open(sealed), "s3cret-pw");
  EXPECT_EQ(FileMode(server.config / kSecretKeyFile), 0600);
  json setup = s.Get("/api/setup");
  EXPECT_EQ(setup.dump().find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(setup["orvex"]["password_set"], true);
  EXPECT_EQ(setup["orvex"]["server"], "ftp.example");
  // Setup "Done" without a new password keeps the sealed one.
  ASSERT_EQ(s.Post("/api/setup", json{{"journal_width", 300}}), 200);
  EXPECT_NE(ReadFileText(server.data / "Server.Ini").find("Password=" + sealed), std::string::npos);
  json dialogs = s.Get("/api/dialogs")["dialogs"];
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs.back()["text"], "Sending successful");
}

TEST(ConsoleApi, TheClerkSoundComesOnlyFromTheSoundsFolder) {
  namespace fs = std::filesystem;
  ConsoleServer server;
  ASSERT_TRUE(server.created_ok);
  fs::create_directories(server.data / "Sounds");
  const std::string wav = std::string("RIFF\x04\0\0\0WAVE", 12);
  std::ofstream(server.data / "Sounds/bell.wav", std::ios::binary) << wav;
  std::ofstream(server.data / "Sounds/fake.wav", std::ios::binary) << "root:x:0:0";
  fs::create_symlink(server.config / kConsolePasswordFile, server.data / "Sounds/hash.wav");
  ASSERT_TRUE(server.Start()) << server.banner;
  ConsoleSession s(server);
  ASSERT_EQ(s.Login()->status, 200);
  auto sound = [&] {
    httplib::Result r = s.Http().Get("/api/clerk-wav", {{"Cookie", s.Cookie()}});
    return r ? std::to_string(r->status) + " " + r->body : std::string("none");
  };
  ASSERT_EQ(s.Post("/api/setup", json{{"clerk_wav", "bell.wav"}}), 200);
  EXPECT_EQ(sound(), "200 " + wav);
  // The page can only name a sound of the folder.
  for (const char* bad : {"/etc/passwd", "../Server.Ini", "Sounds/bell.wav", "bell.txt"}) {
    EXPECT_EQ(s.Post("/api/setup", json{{"clerk_wav", bad}}), 400) << bad;
  }
  // Whatever the shared Server.Ini is made to say, nothing outside the folder is served, nor a
  // link, nor a file that is no sound.
  const std::string ini = ReadFileText(server.data / "Server.Ini");
  ASSERT_NE(ini.find("ClerkWav=bell.wav"), std::string::npos) << ini;
  for (const std::string& setting :
       {server.config / kConsolePasswordFile, std::string("/etc/passwd"), std::string("hash.wav"),
        std::string("fake.wav"), std::string("../../Server.Ini")}) {
    std::string changed = ini;
    changed.replace(changed.find("ClerkWav=bell.wav"), 17, "ClerkWav=" + setting);
    std::ofstream(server.data / "Server.Ini", std::ios::binary | std::ios::trunc) << changed;
    ASSERT_TRUE(WaitFor([&] { return s.Get("/api/setup")["clerk_wav"] == setting; }, 10000ms))
        << setting;
    EXPECT_EQ(sound().substr(0, 4), "404 ") << setting;
  }
}

TEST(ConsoleApi, PrintJobsAndTheOperatorsQuestions) {
  ConsoleServer server;
  ASSERT_TRUE(server.created_ok);
  ASSERT_TRUE(server.Start()) << server.banner;
  ConsoleSession s(server);
  ASSERT_EQ(s.Login()->status, 200);

  // A job file the poller finds shows on its printer's panel and in the job list.
  std::ofstream(server.data / "Print/P1.001", std::ios::binary) << "Hello kitchen\r\n";
  json printers;
  ASSERT_TRUE(WaitFor(
      [&] {
        printers = s.Get("/api/printers");
        return printers["jobs"].size() == 1;
      },
      15000ms))
      << printers.dump();
  EXPECT_EQ(printers["jobs"][0], "P1.001");
  ASSERT_EQ(printers["panels"].size(), 2u);
  EXPECT_EQ(printers["panels"][0]["description"], "Kitchen P1");
  EXPECT_EQ(printers["panels"][0]["jobs"], "(P1)  -> 1 Job");
  EXPECT_EQ(printers["panels"][0]["state"], "Waiting for Printer");
  EXPECT_EQ(printers["panels"][0]["picture"], 2);
  EXPECT_EQ(printers["panels"][1]["jobs"], "(P2)  -> No Jobs");
  json view = s.Get("/api/printers/view?list=jobs&item=P1.001");
  EXPECT_EQ(view["error"], false);
  EXPECT_EQ(view["text"], "Hello kitchen\r\n");
  EXPECT_EQ(s.Post("/api/printers/delete", json{{"list", "jobs"}, {"items", {"P1.001"}}}), 200);
  printers = s.Get("/api/printers");
  EXPECT_TRUE(printers["jobs"].empty());
  EXPECT_EQ(printers["panels"][0]["jobs"], "(P1)  -> No Jobs");
  EXPECT_FALSE(std::filesystem::exists(server.data / "Print/P1.001"));
  view = s.Get("/api/printers/view?list=jobs&item=P1.001");
  EXPECT_EQ(view["error"], true);
  EXPECT_EQ(view["text"].get<std::string>().rfind("File does not exist: ", 0), 0u);

  // Exit asks the close question. With no console page open nobody can answer: it takes its
  // default (No) at once and the server goes on.
  ASSERT_EQ(s.Post("/api/action/exit", json::object()), 202);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(s.Get("/api/dialogs")["dialogs"].empty());
  EXPECT_EQ(s.Get("/api/status")["panel0"], "Server: ONLINE");

  EventStream page(server, s.Cookie(), false);
  ASSERT_TRUE(WaitFor([&] { return page.Text().find("event: hello") != std::string::npos; }));
  auto question = [&] {
    json d;
    WaitFor([&] {
      d = s.Get("/api/dialogs")["dialogs"];
      return !d.empty();
    });
    return d.empty() ? json() : d[0];
  };
  for (const char* answer : {"no", "yes"}) {
    ASSERT_EQ(s.Post("/api/action/exit", json::object()), 202);
    json q = question();
    ASSERT_FALSE(q.is_null());
    EXPECT_EQ(q["kind"], "yesno");
    EXPECT_EQ(q["title"], "Are You Sure?");
    EXPECT_EQ(q["text"],
              "Shut down the POS server? \r\nWithout it NONE of the POS system will work until "
              "the POS Server is started again.\r\nPush NO to keep the POS system active.");
    EXPECT_EQ(q["centred"], false);  // three lines
    // The open page was told to fetch the dialogs.
    EXPECT_TRUE(WaitFor([&] { return page.Text().find("\"dialogs\"") != std::string::npos; }))
        << page.Text();
    EXPECT_EQ(s.Post("/api/dialogs/answer", json{{"id", q["id"]}, {"answer", "ok"}}), 404);
    EXPECT_EQ(s.Post("/api/dialogs/answer", json{{"id", q["id"]}, {"answer", answer}}), 200);
    if (std::string(answer) == "no") {
      ASSERT_TRUE(WaitFor([&] { return s.Get("/api/dialogs")["dialogs"].empty(); }));
      EXPECT_EQ(s.Get("/api/status")["panel0"], "Server: ONLINE");
    }
  }
  EXPECT_EQ(Wait(server.srv.pid), 0);  // Yes: the program ends
  server.srv.pid = -1;
  ::close(server.srv.out);
}

// The threads of the console (its accept thread and the request threads it starts).
std::map<std::string, long> ConsoleThreadSwitches(pid_t pid) {
  std::map<std::string, long> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    if (ReadFileText(t.path() / "comm") != "Console\n") continue;
    std::ifstream status(t.path() / "status");
    long sum = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos)
        sum += std::stol(line.substr(line.find(':') + 1));
    }
    out[t.path().filename()] = sum;
  }
  return out;
}

TEST(ConsoleApi, AnOpenPageWithNothingHappeningWakesNoConsoleThread) {
  ConsoleServer server;
  ASSERT_TRUE(server.created_ok);
  ASSERT_TRUE(server.Start()) << server.banner;
  std::string cookie;
  {
    ConsoleSession s(server);
    ASSERT_EQ(s.Login()->status, 200);
    cookie = s.Cookie();
  }
  EventStream page(server, cookie, true);
  ASSERT_TRUE(WaitFor([&] { return page.Text().find("event: hello") != std::string::npos; }));
  // Connections of the login have run out their keep-alive wait once.
  std::this_thread::sleep_for(6s);
  std::map<std::string, long> before = ConsoleThreadSwitches(server.srv.pid);
  ASSERT_FALSE(before.empty());
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ConsoleThreadSwitches(server.srv.pid), before);
  EXPECT_EQ(page.Text().find("event: changed"), std::string::npos) << page.Text();
}

}  // namespace
}  // namespace kelvane
