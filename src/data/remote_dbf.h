#pragma once
// The DBF service: terminals and back-office programs read any table of the data folder, with an
// xBase filter and a choice of fields, and append records to it, over the request protocol.
//
//   "DBF¦READ¦<table>"    optional lines "FILTER=<expression>" and "FIELDS=<name>¦<name>..."
//   "DBF¦APPEND¦<table>"  then "DATA", a line of field names, data lines, "¦DATA"
//   "DBF¦HELP"            the DBF help screen
//
// A table is named by its file name without extension (".dbf" is added) and must be a plain name
// of the folder: names with "/", "\", ":" or ".." are refused like a table that cannot be opened.
// Every read opens a dataset of its own (shared, lock protocol ClipLock, character translation
// on, deleted records hidden, records in file order), so requests run side by side and beside
// the terminals. READ requests for the same read (table, FIELDS and FILTER as given) that arrive
// while one is being made are answered together by the next read, begun after they arrived. APPEND opens the index files the server keeps for the table (KnownIndexFiles)
// with it, so each record it adds is in those indexes at once.

#include <string>

#include "server/net/rxtx.h"

namespace kelvane {

// Serves "DBF¦READ¦<table>", "DBF¦APPEND¦<table>", "DBF¦HELP"; any other second field is an
// unknown command, a missing one an incomplete command. `folder`: the folder the tables are opened
// in (the generic dataset's folder). Every failure becomes a reply line; nothing escapes.
void NetDbf(TRxTx& rx, const std::string& folder);

}  // namespace kelvane
