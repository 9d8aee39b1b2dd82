#pragma once
// Opens that the share-mode locks of this machine do not show. Windows terminals reach the data
// folder through Samba, which keeps their share modes in its own state: no flock or byte lock
// here tells that a terminal has a table open. Before a file is opened for this process alone
// (an exclusive open), and right before a file others may hold is replaced, truncated, rewritten
// or deleted, OsFile and the table engine ask the installed check (RequireNotOpenElsewhere in
// platform/osfile.h), with this process's own locks on the file already held, and treat a file
// open elsewhere exactly like one open locally: the file is in use. A check that cannot answer
// counts as "in use" too: the file is left alone rather than cut under a terminal.
//
// Without an installed check (tests, machines without Samba) nothing is asked.

#include <functional>
#include <string>

namespace kelvane {

enum class ForeignOpen {
  kNotOpen,
  kOpen,
  kUnknown,  // the check could not find out (its reasons go to the status log)
};

// Whether the file at `path` is open by a program whose opens the system's locks do not show.
// Called on the thread that is about to use the file alone; it may take a while (it may ask
// another program). An answer of "not open" must be fresh: asked after the caller's own locks
// were taken.
using ForeignOpenCheck = std::function<ForeignOpen(const std::string& path)>;

// Installs the check (an empty function removes it). Any thread.
void SetForeignOpenCheck(ForeignOpenCheck check);
// Asks the installed check; kNotOpen without one.
ForeignOpen OpenElsewhere(const std::string& path);

}  // namespace kelvane
