// kelvane-server: the back-office server of the POS terminals.

#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "platform/configdir.h"
#include "platform/version.h"
#include "shell/application.h"
#include "shell/console/console_auth.h"
#include "shell/console/console_server.h"
#include "shell/ops_routes.h"

namespace {

// The console password from standard input (one line); typed without echo on a terminal.
std::string ReadPassword() {
  // Echo exists only on a terminal. With piped input the prompt and both attribute changes are
  // skipped and the line is simply read.
  const bool tty = ::isatty(STDIN_FILENO);
  termios old{};
  if (tty) {
    // The prompt goes to stderr, so standard output carries nothing but the result message.
    std::fprintf(stderr, "Console password: ");
    ::tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    // Only ECHO is cleared in the copy; line editing stays on, and the untouched old settings are
    // what is put back after the read.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string password;
  std::getline(std::cin, password);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::fprintf(stderr, "\n");
  }
  // getline removes only the newline. A line ending in CR LF would otherwise leave the CR in the
  // password, and the same word typed at a login would not match.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// The operator console on Console/Listen (or --console-listen), unless Console/Enabled=0.
std::unique_ptr<kelvane::TConsoleHandle> StartConsole(kelvane::TServerParts& parts,
                                                      const std::string& listen) {
  std::optional<kelvane::TConsoleSettings> settings =
      kelvane::ReadConsoleSettings(parts.ini, listen);
  // Without settings there is no console, and the caller gets a null handle.
  if (!settings) return nullptr;
  auto console = std::make_unique<kelvane::TConsoleServer>(parts, *settings);
  // Health and metrics are served without login, read-only.
  console->AddPublicRoutes([&parts](httplib::Server& http) {
    // The lambda holds parts by reference, so parts must stay alive for as long as the lambda can
    // be called.
    kelvane::AddHealthAndMetricsRoutes(http, parts.window, parts.loop, parts.data_path);
  });
  // Started last, so the public routes are registered before the first request can arrive.
  console->Start();
  return console;
}

}  // namespace

int main(int argc, char** argv) {
  // A new thread inherits the signal mask of its creator, so a block set here reaches the later
  // threads too.
  kelvane::BlockServerSignals();  // before any thread exists

  CLI::App app{"Kelvane back-office server for POS terminals"};
  kelvane::ServerOptions options;
  bool version = false;
  std::string demo;
  app.add_option("--data", options.data_dir, "Data folder (default: POSPATH of the alias file)");
  app.add_option("--config-dir", options.config_dir, "Configuration folder");
  app.add_option("--request-port", options.request_port, "Request port (default 7525)");
  app.add_option("--broadcast-port", options.broadcast_port, "Broadcast port (default 7524)");
  app.add_flag("--foreground", options.foreground, "Also write status-log lines to stderr");
  app.add_flag("--create", options.create,
               "Make the data folder given with --data (tables, indexes, counters) and exit");
  app.add_flag("--serve", options.serve, "With --create: go on to serve afterwards");
  app.add_option("--demo", demo, "Serve a demo data folder, made or completed first");
  app.add_flag("--version", version, "Print the server version and exit");
  bool set_password = false;
  app.add_flag("--set-console-password", set_password,
               "Read the operator console's password from standard input, store its hash in the "
               "configuration folder and exit");
  app.add_option("--console-listen", options.console_listen,
                 "Operator console address:port (default: Console/Listen, 127.0.0.1:7526)");
  bool no_daily_backup = false;
  app.add_flag("--no-daily-backup", no_daily_backup,
               "Make no daily backup (a second server on the same data, tests)");
  // On a bad option or --help this macro returns from main. The bound variables are filled only
  // here, so whatever derives from them must follow.
  CLI11_PARSE(app, argc, argv);
  options.daily_backup = !no_daily_backup;

  if (version) {
    std::printf("Kelvane Server: V%s\n", kelvane::ServerVersion().c_str());
    return 0;
  }
  if (set_password) {
    const std::string dir = kelvane::ConfigDir(options.config_dir);
    std::error_code ec;
    // An existing folder is no error. The error code form does not throw on a file system error,
    // which matters because this line stands outside the try.
    std::filesystem::create_directories(dir, ec);
    try {
      kelvane::SetConsolePassword(dir, ReadPassword());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    std::printf("Console password stored in %s\n", dir.c_str());
    return 0;
  }
  // The address is copied into the lambda, so the stored function does not depend on this options
  // object when it is called later.
  options.console = [listen = options.console_listen](kelvane::TServerParts& parts) {
    return StartConsole(parts, listen);
  };
  if (!demo.empty()) {
    // The demo folder is made (or completed) and served.
    options.create = true;
    options.serve = true;
    // Explicit folders win. "--demo d" alone gives data in d and configuration in d/config; with
    // "--data x" added, data is in x and configuration still in d/config.
    if (options.data_dir.empty()) options.data_dir = demo;
    if (options.config_dir.empty()) options.config_dir = demo + "/config";
    options.foreground = true;
  }
  return kelvane::RunServer(options);
}
