#pragma once
// Opens that the share-mode locks of this machine do not show. Windows terminals reach the data
// folder through Samba, which keeps their share modes in its own state: no flock or byte lock
// here tells that a terminal has a table open. Before a file is opened for this process alone
// (an exclusive open, or an existing file replaced) OsFile asks the installed check, and treats a
// file open elsewhere exactly like one open locally: the file is in use.
//
// Without an installed check (tests, machines without Samba) nothing is asked.

#include <functional>
#include <string>

namespace kelvane {

// True when the file at `path` is open by a program whose opens the system's locks do not show.
// Called on the thread that opens the file; it may take a while (it may ask another program).
using ForeignOpenCheck = std::function<bool(const std::string& path)>;

// Installs the check (an empty function removes it). Any thread.
void SetForeignOpenCheck(ForeignOpenCheck check);
// Asks the installed check; false without one.
bool OpenElsewhere(const std::string& path);

}  // namespace kelvane
