#pragma once
// Opens of files inside the data folder that never leave it. The data folder is shared with the
// terminals over Samba, so anyone with a terminal can plant a symbolic link there: LEAK.DBF
// pointing at a file elsewhere on the machine, or the "Print" folder itself pointing at another
// folder. A path that lies inside a guarded folder is opened part by part below that folder and
// refuses every symbolic link on the way (the final name included) and every ".." part: the
// open fails with ELOOP (a link) or EXDEV (a ".." part). The guarded folder itself is the
// operator's choice and may be reached through links.
//
// Where the kernel has openat2 (Linux 5.6), one call does it (RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS); otherwise each folder below the guarded one is opened with O_NOFOLLOW
// and checked to be a folder, and the final name is opened with O_NOFOLLOW.
//
// Paths outside every guarded folder (tests' own folders, the configuration folder) are opened
// as open(2) would. Which folders are guarded is matched on the text of the path: a folder is
// registered in the form given and in its canonical form, so both ways of naming it are caught.
//
// Thread-safe.

#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// Replaces the guarded folders (the data folder, and the debtors folder when it differs).
void SetGuardedFolders(const std::vector<std::string>& folders);
std::vector<std::string> GuardedFolders();

// open(2) of `path` (O_CLOEXEC is added), guarded as above. -1 with errno set on failure.
int OpenGuarded(const std::string& path, int flags, mode_t mode = 0);
// A descriptor of the folder `dir` (O_PATH), for unlinkat/renameat inside it; "" is the
// current folder (AT_FDCWD is never returned: the caller closes what it gets). -1 with errno.
int OpenGuardedFolder(const std::string& dir);

// The whole file as text files are read and written here, guarded. Reading: at most
// `max_bytes` from the end (the whole file when it is smaller); nullopt with errno on failure.
// Writing: the file made (0664) or cut, then `text`; false with errno on failure.
std::optional<std::string> ReadGuardedTail(const std::string& path, size_t max_bytes);
bool WriteGuardedFile(const std::string& path, std::string_view text);

// True for the errors of a refused link or ".." part.
inline bool IsGuardRefusal(int err) { return err == ELOOP || err == EXDEV; }

// Tests: walk part by part even where openat2 exists (false), or use it again (true).
void UseOpenat2ForGuardedOpens(bool use);

}  // namespace kelvane
