#pragma once
// Files that other programs drop into the data folder for the server to consume: PLU and stock
// update tables (a DBF with its DBT) and the head-office import files. They arrive by copy, by
// rename, by sftp or through a Samba share, so a name can stand for a file that is still being
// written, and a new file can take an old one's name while the server works on the old one.
//
// A file is taken only when it is whole and nobody writes it:
//   - no other program has it open: it opens exclusively (flock, the share-mode byte and, where
//     installed, Samba's own opens, as every exclusive open of the table engine asks);
//   - its size, modification time and identity (device, inode) are what a look at least one
//     settle time earlier saw: a writer that writes in place without any lock shows by changing
//     them;
//   - for a DBF: the header's record count agrees with the file's size (header length + count x
//     record length, an end-of-file byte allowed). A shorter (or longer) file waits; one that
//     stays so, unchanged, past the inconsistency limit is set aside.
//
// Taking a file claims it: it is renamed, while the exclusive open is held, to a work name of
// the server's own in the same folder ("~kv-" before its name), and its identity is checked
// again under the new name. The consumer reads the claimed file and, when done, deletes exactly
// that file; a new file arriving under the old name meanwhile waits for the next turn. A claim
// left by a turn that failed (or a server that stopped) is taken up again by the next turn.
//
// A file that cannot be used (its content is wrong, or it stayed inconsistent) is set aside:
// renamed to "<name>.bad-<yyyymmdd-hhnnss>" in the same folder, with a status-log line naming it
// and why. Every file taken gets one status-log line saying what was done with it.
//
// Threads: any; the looks are kept under a lock of their own. Consumers run on the PLU update
// turn (main thread).

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvane {

// The content of a file taken from outside is wrong (a value its field cannot take, a missing
// column, a short row): the file is set aside instead of being tried again.
class EBadIncomingFile : public std::runtime_error {
 public:
  explicit EBadIncomingFile(const std::string& message) : std::runtime_error(message) {}
};

class TIncomingFiles {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Between the look that saw a file as it is and the look that takes it: at least this long
  // (the PLU update timer's interval, less what the timer may fire early).
  static constexpr std::chrono::milliseconds kSettle{900};
  // A DBF whose header disagrees with its size, unchanged for this long, is set aside.
  static constexpr std::chrono::seconds kInconsistentLimit{60};
  static constexpr const char* kClaimPrefix = "~kv-";

  static TIncomingFiles& Instance();
  // Tests drive the settle time and the inconsistency limit with a clock of their own. Empty:
  // the steady clock.
  void SetClock(Clock clock);

  enum class Verdict {
    kAbsent,    // a file of the set is missing: nothing to do
    kWaiting,   // present but not yet whole or still in use; looked at again next turn
    kClaimed,   // taken: `paths` are the claimed files
    kSetAside,  // stayed inconsistent: moved aside (logged)
  };
  struct Claim {
    Verdict verdict = Verdict::kAbsent;
    std::vector<std::string> names;  // the files' own names (as found in the folder)
    std::vector<std::string> paths;  // claimed: the work files, in the order of `names`
    std::string why;                 // waiting or set aside: the reason
  };

  // Looks at the files `names` of `folder` (names matched without regard to case): a table with
  // its memo file, or one text file. They are claimed together, or none is.
  Claim Take(const std::string& folder, const std::vector<std::string>& names);

  // The claimed files were consumed: each is deleted (after a fresh exclusive open), and one
  // status-log line says "<name>: <done>".
  void Finish(const Claim& claim, const std::string& done);
  // The claimed files cannot be used: each goes to "<name>.bad-<date-time>" in its folder, with a
  // status-log line "<name>: <why>; set aside as <new name>". Never raises.
  void SetAside(const Claim& claim, const std::string& why);

  // True while a file was seen that is not yet taken (a later turn must look again).
  bool Pending() const;
  // Forgets every look (a new data path).
  void Forget();

 private:
  struct Look {
    struct stat st;                              // identity, size and time as seen
    std::chrono::steady_clock::time_point seen;  // when it was first seen like this
    bool inconsistent = false;                   // a DBF whose header disagrees with its size
    std::chrono::steady_clock::time_point inconsistent_since;
  };
  std::chrono::steady_clock::time_point NowTick() const;
  // Moves `paths` (the files named `names`) aside, with one status-log line.
  void MoveAside(const std::string& folder, const std::vector<std::string>& names,
                 const std::vector<std::string>& paths, const std::string& why);

  mutable std::mutex mutex_;
  Clock clock_;
  std::map<std::string, Look> looks_;  // by path
};

// The process's incoming files.
inline TIncomingFiles& Incoming() { return TIncomingFiles::Instance(); }

}  // namespace kelvane
