#pragma once
// The server program from start to shutdown: single instance, data path, settings, status log,
// the main window model online on both ports, and a clean shutdown on SIGINT or SIGTERM.

#include <string>

#include "shell/console/console_hooks.h"

namespace kelvane {

struct ServerOptions {
  std::string data_dir;        // --data; empty: POSPATH of the alias file
  std::string config_dir;      // --config-dir; empty: see ConfigDir()
  int request_port = -1;       // --request-port; -1: the setting Net/RequestPort
  int broadcast_port = -1;     // --broadcast-port; -1: the setting Net/BroadcastPort
  bool foreground = false;     // --foreground: status-log lines also on standard error
  bool create = false;         // --create: make the data folder (tables, indexes), then exit
  bool serve = false;          // --serve: after --create, go on to serve
  std::string console_listen;  // --console-listen; empty: the setting Console/Listen
  bool daily_backup = true;    // false: --no-daily-backup
  // Starts the operator console once the server's parts exist; null result or empty: none.
  ConsoleFactory console;
};

// Blocks the signals the server handles (SIGINT, SIGTERM, SIGUSR1) in the calling thread, so
// every thread made afterwards inherits the mask and only the signal thread receives them.
// Call first thing in main.
void BlockServerSignals();

// Runs the server until it is told to stop. Returns the process exit status: 0 after a clean
// shutdown (or a finished --create), 1 when another instance runs, a port cannot be opened or
// the data folder cannot be made, 2 without a valid data folder.
int RunServer(const ServerOptions& options);

// Creates the demo data folder `dir` when it holds no POSSETUP.DBF yet.
void MakeDemoDataFolder(const std::string& dir);

}  // namespace kelvane
