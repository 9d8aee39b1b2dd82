// kelvane-server: the back-office server of the POS terminals.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "platform/version.h"
#include "shell/application.h"

int main(int argc, char** argv) {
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
  CLI11_PARSE(app, argc, argv);

  if (version) {
    std::printf("Kelvane Server: V%s\n", kelvane::ServerVersion().c_str());
    return 0;
  }
  if (!demo.empty()) {
    // The demo folder is made (or completed) and served.
    options.create = true;
    options.serve = true;
    if (options.data_dir.empty()) options.data_dir = demo;
    if (options.config_dir.empty()) options.config_dir = demo + "/config";
    options.foreground = true;
  }
  return kelvane::RunServer(options);
}
