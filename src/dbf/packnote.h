#pragma once
// The note a pack keeps beside its table, so that a pack cut short (the process killed, the
// machine off) leaves the old table or the packed one whole, each with its own memo file.
//
// A pack writes the packed copy (and its memo file) under a temporary name in the table's
// folder and then renames the copy over the table and the copy's memo file over the table's.
// Each rename is atomic, but a kill between the two would leave the packed table with the old
// memo file, whose blocks its records do not name. So, while it works, the pack keeps the note
// "<table name>.pak" in the folder: the stage ("COPY" while the copy is being written, "SWAP"
// once the copy is whole and on the disk) and the copy's two file names. The note goes once
// both renames are done. Whoever next checks the table (the start-up's structure check, a store
// load) calls RecoverInterruptedPack: with the copy still under its temporary name the table was
// never touched, and the copy goes; with the copy gone the table is the packed one, and its memo
// file is put in place when it had not followed.

#include <string>

namespace kelvane {

std::string PackNotePath(const std::string& table_path);

// Syncs a file or a folder to the disk (a rename is durable once its folder is synced).
bool SyncPath(const std::string& path);

// Writes the note (replacing an older one) and syncs it and the folder. False on failure.
bool WritePackNote(const std::string& table_path, const std::string& stage, const std::string& temp,
                   const std::string& temp_memo);

// Finishes or undoes what a pack cut short left behind (see above). Returns what was done, as a
// status-log text; empty when there was no note.
std::string RecoverInterruptedPack(const std::string& table_path);

}  // namespace kelvane
