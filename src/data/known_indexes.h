#pragma once
// The index files the server keeps for a table, by the table's file name. A writer that opens a
// table by its name alone (the DBF APPEND of the terminals) opens these with it, so that every
// record it adds gets its index entries at once instead of waiting for the next reindex.
//
// The general tables' indexes (the general index table of the general data module) are always
// known. Other owners of indexed tables add a source of their own: the store registry, for a
// loaded store, answers for "TRSUM<n>.DBF", "PLU__<n>.DBF" and "PLUSA<n>.DBF" with that store's
// index files, e.g.
//
//   AddIndexSource("stores", [](std::string_view table) { return registry.IndexFilesOf(table); });
//
// and removes it (RemoveIndexSource) when its stores go. Sources are called on the worker thread
// of the request, with no lock of this registry held.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// For a table file name ("POSLINE.DBF", any letter case): the names (no folder) of the index
// files this source knows for it, or none.
using IndexListSource = std::function<std::vector<std::string>(std::string_view table_file)>;

// Adds a source, or replaces the one of the same name. Thread-safe.
void AddIndexSource(const std::string& name, IndexListSource source);
void RemoveIndexSource(const std::string& name);

// Every index file known for `table_file` (".DBF" added without extension): the general index
// table's first, then each source's in the order they were added; a name given twice (in any
// letter case) is listed once.
std::vector<std::string> KnownIndexFiles(std::string_view table_file);

}  // namespace kelvane
