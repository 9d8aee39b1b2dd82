// kelvane-query: sends one request to a server and prints its reply.

#include <CLI/CLI.hpp>
#include <cstdio>

#include "platform/version.h"

int main(int argc, char** argv) {
  CLI::App app{"Send one request to a Kelvane server and print the reply"};
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");
  CLI11_PARSE(app, argc, argv);
  std::printf("kelvane-query V%s\n", kelvane::ServerVersion().c_str());
  return 0;
}
