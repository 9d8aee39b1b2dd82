// kelvane-server: the back-office server of the POS terminals.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "platform/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Kelvane back-office server for POS terminals"};
  bool version = false;
  std::string demo;
  app.add_flag("--version", version, "Print the server version and exit");
  app.add_option("--demo", demo, "Run on a demo data folder (made when missing)");
  CLI11_PARSE(app, argc, argv);

  std::printf("Kelvane Server: V%s\n", kelvane::ServerVersion().c_str());
  return 0;
}
