#include "dbf/packnote.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "dbf/dbftypes.h"
#include "platform/filenames.h"
#include "platform/osfile.h"

namespace kelvane {

namespace {

// The note's lines: stage, copy, copy's memo file (names without folder; the memo line may be
// empty).
struct Note {
  std::string stage, temp, temp_memo;
};

bool ReadNote(const std::string& path, Note* note) {
  std::string text;
  try {
    OsFile f = OsFile::Open(ResolvePath(path), false, true);
    int64_t size = f.Size();
    if (size <= 0 || size > 4096) return false;
    text.resize(static_cast<size_t>(size));
    if (f.ReadAt(0, text.data(), text.size()) != size) return false;
  } catch (const std::exception&) {
    return false;
  }
  std::string* parts[] = {&note->stage, &note->temp, &note->temp_memo};
  size_t pos = 0;
  for (std::string* part : parts) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    *part = text.substr(pos, end - pos);
    pos = end + 1;
  }
  // Plain names inside the folder only: the note is a file anyone could write.
  for (const std::string* name : {&note->temp, &note->temp_memo}) {
    if (name->find('/') != std::string::npos || *name == "." || *name == "..") return false;
  }
  return !note->temp.empty() && (note->stage == "COPY" || note->stage == "SWAP");
}

// The file name without its folder, extension kept.
std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool SyncPath(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

std::string PackNotePath(const std::string& table_path) {
  std::string dir = DirName(table_path);
  std::string name = NameOf(table_path);
  size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return JoinPath(dir, name + ".pak");
}

bool WritePackNote(const std::string& table_path, const std::string& stage, const std::string& temp,
                   const std::string& temp_memo) {
  const std::string path = PackNotePath(table_path);
  const std::string text =
      stage + "\n" + NameOf(temp) + "\n" + (temp_memo.empty() ? "" : NameOf(temp_memo)) + "\n";
  try {
    // A note that is there already is written over from its start and then cut to the new
    // text's length, never emptied first: a kill in between leaves the new lines (or the old
    // ones) at the top, which is all a reader looks at, where an emptied note would leave no
    // name of the copy to clear away.
    OsFile f = FileExistsCi(path) ? OsFile::Open(ResolvePath(path), true, false)
                                  : OsFile::Create(path);
    if (!f.WriteAt(0, text.data(), text.size()) || !f.Truncate(text.size()) || !f.Sync()) {
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return SyncPath(DirName(path));
}

std::string RecoverInterruptedPack(const std::string& table_path) {
  const std::string note_path = PackNotePath(table_path);
  if (!FileExistsCi(note_path)) return {};
  Note note;
  const std::string dir = DirName(table_path);
  const std::string name = NameOf(table_path);
  std::string done;
  if (!ReadNote(note_path, &note)) {
    done = "Removing an unreadable pack note of " + name;
  } else {
    const std::string temp = JoinPath(dir, note.temp);
    const std::string temp_memo = note.temp_memo.empty() ? "" : JoinPath(dir, note.temp_memo);
    if (note.stage == "COPY" || FileExistsCi(temp)) {
      // The copy never replaced the table: the table and its memo file are the old ones, whole.
      DeleteFileCi(temp);
      if (!temp_memo.empty()) DeleteFileCi(temp_memo);
      done = "Removing the unfinished pack copy of " + name;
    } else if (!temp_memo.empty() && FileExistsCi(temp_memo)) {
      // The packed copy is the table; its memo file had not followed yet.
      std::string memo = MemoPathFor(table_path);
      if (FileExistsCi(memo)) memo = ResolvePath(memo);
      if (!RenameFileCi(temp_memo, memo)) return "Cannot finish the interrupted pack of " + name;
      done = "Finishing the interrupted pack of " + name;
    } else {
      done = "Removing the finished pack note of " + name;
    }
  }
  SyncPath(dir);
  DeleteFileCi(note_path);
  SyncPath(dir);
  return done;
}

}  // namespace kelvane
