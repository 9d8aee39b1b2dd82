/*
 * Turns a name in some letter case into the path of the entry that stands on disk, then deletes,
 * renames, lists or checks through that path. ResolveName does the search and ResolvePath splits a
 * path for it, so case is ignored in the last part while the folder part is taken as written.
 * Listing, unlinking and renaming go through the guarded opens, whereas the existence checks are
 * plain stat calls that follow links. The tests for plain names and store numbers look at the text
 * alone. Threads share the warning hook and the set of names already warned about.
 */
#include "platform/filenames.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/errors.h"
#include "platform/guarded_open.h"
#include "platform/strutil.h"

namespace kelvane {

namespace {

std::atomic<ResolveWarningHook> g_hook{nullptr};

// Changes ASCII letters alone, whatever the locale, so the bytes of a UTF-8 character come back as
// they were.
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Lists a folder's entries (names only, without "." and ".."). A folder of the data folder
// reached through a link lists nothing.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  const int fd = OpenGuarded(dir.empty() ? "." : dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return names;
  // On success the stream owns the descriptor and closedir closes it; after a failure it is still
  // ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order; sorting fixes which case variant ResolveName picks and the order
  // FindFiles returns.
  std::sort(names.begin(), names.end());
  return names;
}

void Warn(const std::string& dir, const std::string& name, const std::string& chosen) {
  // One warning per ambiguous name for the life of the program.
  static std::mutex mu;
  static std::set<std::string> warned;
  std::string key = dir + "/" + name;
  for (char& c : key) c = AsciiUpper(c);
  {
    // The lock ends before the hook runs, so a hook that itself resolves a name does not lock mu
    // twice.
    std::lock_guard lock(mu);
    if (!warned.insert(key).second) return;
  }
  if (auto hook = g_hook.load()) {
    hook("Several files in " + dir + " match " + name + " without regard to case; using " + chosen);
  }
}

// Matches name[ni..] against mask[mi..].
bool MaskFrom(std::string_view name, size_t ni, std::string_view mask, size_t mi) {
  while (mi < mask.size()) {
    char m = mask[mi];
    if (m == '*') {
      while (mi < mask.size() && mask[mi] == '*') ++mi;
      if (mi == mask.size()) return true;
      // k runs up to and including name.size(), so the star can take the whole rest: "A*?" matches
      // "A", with the "?" matching nothing at the end.
      for (size_t k = ni; k <= name.size(); ++k) {
        if (MaskFrom(name, k, mask, mi)) return true;
      }
      return false;
    }
    if (m == '?') {
      if (ni < name.size() && name[ni] != '.' && MaskFrom(name, ni + 1, mask, mi + 1)) return true;
      // A "?" never takes the dot. "?"s standing before the mask's own dot or end may match
      // nothing where the name has its dot or end.
      size_t k = mi;
      while (k < mask.size() && mask[k] == '?') ++k;
      bool trailing = k == mask.size() || mask[k] == '.';
      bool name_ends = ni == name.size() || name[ni] == '.';
      return trailing && name_ends && MaskFrom(name, ni, mask, k);
    }
    if (ni >= name.size() || AsciiUpper(name[ni]) != AsciiUpper(m)) return false;
    ++ni;
    ++mi;
  }
  // The mask is used up, so the name must be too: "AB" does not match the mask "A".
  return ni == name.size();
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string DirName(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return {};
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  return MaskFrom(name, 0, mask, 0);
}

// Tries the cheap lookups first and reads the folder when both miss. For "Trsum100.dbf" with
// "trsum100.DBF" on disk, the stats of "Trsum100.dbf" and "TRSUM100.DBF" fail, and the listing
// supplies the entry's own spelling.
std::string ResolveName(std::string_view dir, std::string_view name) {
  std::string exact = JoinPath(dir, name);
  if (name.empty() || Exists(exact)) return exact;
  std::string upper(name);
  for (char& c : upper) c = AsciiUpper(c);
  if (upper != name) {
    std::string up_path = JoinPath(dir, upper);
    if (Exists(up_path)) return up_path;
  }
  std::string found;
  int matches = 0;
  for (const std::string& entry : ListDir(std::string(dir))) {
    if (EqualNoCase(entry, name)) {
      // Entries come sorted, so the first match is the lowest in byte order; the others are
      // counted for the warning.
      if (matches++ == 0) found = entry;
    }
  }
  if (matches == 0) return exact;
  if (matches > 1) Warn(std::string(dir), std::string(name), found);
  return JoinPath(dir, found);
}

std::string ResolvePath(std::string_view path) {
  size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ResolveName("", path);
  // For "/name" the text before the slash is empty, which ResolveName would take for the current
  // folder, so "/" is passed instead.
  std::string dir(pos == 0 ? "/" : path.substr(0, pos));
  return ResolveName(dir, path.substr(pos + 1));
}

namespace {
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::string ExistingFileCi(std::string_view path) {
  std::string exact(path);
  if (IsRegularFile(exact)) return exact;  // the usual case: one call
  std::string resolved = ResolvePath(path);
  // A folder under the exact name ends the search in ResolvePath, so the answer is then "" even if
  // a regular file exists under another case.
  if (resolved != exact && IsRegularFile(resolved)) return resolved;
  return {};
}

bool FileExistsCi(std::string_view path) { return !ExistingFileCi(path).empty(); }

bool DirExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// unlink(2) and rename(2) inside folders opened through the guard, so a folder of the data
// folder that is a link never lets them reach another folder.
bool Unlink(const std::string& path) {
  const int dir = OpenGuardedFolder(DirName(path));
  if (dir < 0) return false;
  const bool ok = ::unlinkat(dir, BaseName(path).c_str(), 0) == 0;
  // close may overwrite errno, so the reason for a failed unlinkat is kept for the caller.
  const int err = errno;
  ::close(dir);
  errno = err;
  return ok;
}

bool Rename(const std::string& from, const std::string& to) {
  const int from_dir = OpenGuardedFolder(DirName(from));
  if (from_dir < 0) return false;
  const int to_dir = OpenGuardedFolder(DirName(to));
  bool ok = false;
  if (to_dir >= 0) {
    ok = ::renameat(from_dir, BaseName(from).c_str(), to_dir, BaseName(to).c_str()) == 0;
  }
  const int err = errno;
  ::close(from_dir);
  if (to_dir >= 0) ::close(to_dir);
  errno = err;
  return ok;
}

}  // namespace

bool DeleteFileCi(std::string_view path) { return Unlink(ResolvePath(path)); }

bool RenameFileCi(std::string_view from, std::string_view to) {
  // Both names are resolved before anything changes. Renaming "a.dbf" to "A.DBF" where just the
  // first exists gives a dst equal to src, and the unlink is skipped because it would delete the
  // file about to be renamed.
  std::string src = ResolvePath(from);
  std::string dst = ResolvePath(to);
  // A target that exists under another case is replaced, and the new name is written as given.
  if (dst != to && dst != src) Unlink(dst);
  return Rename(src, std::string(to));
}

std::vector<std::string> FindFiles(std::string_view dir, std::string_view mask) {
  std::vector<std::string> out;
  std::string d(dir);
  for (const std::string& entry : ListDir(d)) {
    if (!MatchesMask(entry, mask)) continue;
    struct stat st;
    // Folders that match the mask are left out, and so is an entry whose stat fails, such as one
    // deleted since the listing.
    if (::stat(JoinPath(d, entry).c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(entry);
  }
  return out;
}

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 4 is spelled out because the NUL would otherwise end the literal and drop out of
  // the set.
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// The result refers to the argument itself, so it lasts no longer than the caller's string.
const std::string& RequirePlainName(const std::string& name, std::string_view what) {
  if (!IsPlainName(name)) {
    throw EKVSServer(std::string(what) + " " + LogExcerpt(name, 40) + " is not a plain file name");
  }
  return name;
}

bool IsStoreNumber(std::string_view number) {
  // Lower-case letters fail: "20A" passes and "20a" does not.
  return number.size() == 3 && std::all_of(number.begin(), number.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

void SetResolveWarningHook(ResolveWarningHook hook) { g_hook.store(hook); }

}  // namespace kelvane
