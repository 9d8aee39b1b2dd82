#pragma once
// File names in the data folder are matched without regard to ASCII letter case, as the
// terminals (writing through a share) see them: "Trsum100.dbf" and "TRSUM100.DBF" name the same
// table. Every existence check, open, delete, rename and wildcard search goes through here.
// Paths are joined with "/".

#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// "dir" + "/" + "name" (no doubled "/"; an empty dir gives the name).
std::string JoinPath(std::string_view dir, std::string_view name);
// The folder part ("" when none) and the name part of a path.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// Windows-style mask match without regard to case: "*" any run, "?" one character, except
// that "?"s at the end of the mask or before a "." in it may also match nothing (so "*.L??"
// matches "KP1.L1" as well as "kp1.l01").
bool MatchesMask(std::string_view name, std::string_view mask);

// The path of an existing file or folder that `path` names without regard to the case of its
// last part: the exact name first, then the upper-case name, then a case-insensitive match among
// the folder's entries (several matches: the first in byte order, and one warning through the
// hook below). With no match, `path` itself, so a new file is created with the name as written.
std::string ResolvePath(std::string_view path);
// As ResolvePath, for `name` inside `dir`.
std::string ResolveName(std::string_view dir, std::string_view name);

// The path of the regular file `path` names (case ignored, as ResolvePath), or "" when there is
// none.
std::string ExistingFileCi(std::string_view path);
bool FileExistsCi(std::string_view path);  // a regular file, name case ignored
bool DirExists(std::string_view path);
// Deletes the file `path` names (case ignored); false when there was none or it failed.
bool DeleteFileCi(std::string_view path);
// Renames the file `from` names (case ignored) to `to` exactly as written, replacing `to` (or a
// file that differs from it only in case). False on failure.
bool RenameFileCi(std::string_view from, std::string_view to);

// Names (not paths) of the regular files in `dir` that match `mask`, in byte order.
std::vector<std::string> FindFiles(std::string_view dir, std::string_view mask);

// A name taken from the network: not empty, no "/", "\", ":" or NUL, and not "." or "..".
bool IsPlainName(std::string_view name);

// `name` when it is a plain name (IsPlainName); otherwise raises EKVSServer "<what> <name> is
// not a plain file name" (the name cut for the message). Every name read from a table or a
// request goes through here before it is joined to a folder.
const std::string& RequirePlainName(const std::string& name, std::string_view what);

// A store number: exactly three characters of 0-9 and A-Z. It becomes part of the names of the
// store's files ("Trsum205.dbf"), so nothing else is taken from a terminal or a table.
bool IsStoreNumber(std::string_view number);

// Called once per ambiguous name (several case variants in one folder); the status log installs
// itself here at start-up.
using ResolveWarningHook = void (*)(const std::string& message);
void SetResolveWarningHook(ResolveWarningHook hook);

}  // namespace kelvane
