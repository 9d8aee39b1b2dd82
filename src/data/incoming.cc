// Files from outside, taken only when whole (see incoming.h).

#include "data/incoming.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/byteorder.h"
#include "platform/errors.h"
#include "platform/filenames.h"
#include "platform/held_delete.h"
#include "platform/osfile.h"
#include "platform/strutil.h"
#include "platform/textfmt.h"
#include "server/status_log.h"

namespace kelvane {

namespace {

constexpr const char* kLogSource = "VCL";
constexpr size_t kDbfHeaderBytes = 32;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Size and identity alone would miss a rewrite of equal length in place, so the modification time
// is compared too, down to the nanosecond: two writes within one second still differ wherever the
// file system records that finely.
bool Unchanged(const struct stat& a, const struct stat& b) {
  return SameFile(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool IsTableName(const std::string& name) {
  std::string upper = UpperCase(name);
  // The length test comes first because `size() - 4` would wrap for a shorter name; a bare ".DBF"
  // is no table either.
  return upper.size() > 4 && upper.compare(upper.size() - 4, 4, ".DBF") == 0;
}

// A DBF's header against its size: "" when they agree, else what is wrong. The file holds the
// header (its length at bytes 8-9), then count (bytes 4-7) records of the record length (bytes
// 10-11), then maybe the end-of-file byte 0x1A.
std::string TableShapeProblem(const OsFile& file, int64_t size) {
  uint8_t h[kDbfHeaderBytes];
  if (size < static_cast<int64_t>(kDbfHeaderBytes) ||
      file.ReadAt(0, h, sizeof h) != static_cast<int64_t>(sizeof h)) {
    return "the file is shorter than a table header (" + std::to_string(size) + " bytes)";
  }
  const uint64_t count = Get32(h + 4);
  const uint64_t header = Get16(h + 8);
  const uint64_t record = Get16(h + 10);
  // Worked in 64 bits, so a 32-bit count times a 16-bit length cannot overflow. With header 97,
  // record 20 and count 3, 157 is expected and 158 also passes; at 140 bytes, 43 remain after the
  // header, reported as "2 and a part".
  const uint64_t expected = header + count * record;
  const auto have = static_cast<uint64_t>(size);
  if (have == expected || have == expected + 1) return "";
  std::string holds = "less than its header";
  // Both tests protect the lines below: a record length of 0 would divide by zero, and a file
  // shorter than its header would wrap the unsigned subtraction.
  if (record > 0 && have >= header) {
    const uint64_t whole = (have - header) / record;
    holds = std::to_string(whole) + (have - header - whole * record > 0 ? " and a part" : "");
  }
  return "the header says " + std::to_string(count) + " records, the file holds " + holds;
}

std::string StampForName(const DateTime& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

TIncomingFiles& TIncomingFiles::Instance() {
  static TIncomingFiles instance;
  return instance;
}

void TIncomingFiles::SetClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  // Times taken from the old clock cannot be compared with the new one's, so each file starts
  // again with a first look.
  looks_.clear();
}

// Reads `clock_` without locking: the caller must already hold `mutex_`, which is not recursive.
std::chrono::steady_clock::time_point TIncomingFiles::NowTick() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool TIncomingFiles::Pending() const {
  std::lock_guard lock(mutex_);
  return !looks_.empty();
}

void TIncomingFiles::Forget() {
  std::lock_guard lock(mutex_);
  looks_.clear();
}

TIncomingFiles::Claim TIncomingFiles::Take(const std::string& folder,
                                           const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  const auto now = NowTick();
  Claim claim;
  struct Candidate {
    std::string path;  // the file as found (its own name, or its claim)
    std::string name;  // its own name
    bool claimed = false;
    struct stat st {};
    OsFile file;
  };
  std::vector<Candidate> found;
  for (const std::string& wanted : names) {
    Candidate c;
    // The work name is tried before the own name, so while an unfinished claim exists, a newer
    // file under the own name is left alone.
    const std::string claimed = ExistingFileCi(JoinPath(folder, kClaimPrefix + wanted));
    if (!claimed.empty()) {
      // Claimed by an earlier turn that did not finish: ours already.
      c.path = claimed;
      c.name = BaseName(claimed).substr(std::string(kClaimPrefix).size());
      c.claimed = true;
    } else {
      c.path = ExistingFileCi(JoinPath(folder, wanted));
      if (c.path.empty()) {
        // With one file missing, the looks of those found before it are dropped; once the set is
        // complete they must settle again from a first look. The claim goes back with its default
        // verdict, kAbsent.
        for (const Candidate& f : found) looks_.erase(f.path);
        return claim;  // absent
      }
      c.name = BaseName(c.path);
    }
    found.push_back(std::move(c));
  }

  // Every file of the set is looked at in this turn, so they settle together.
  std::string why;
  std::optional<std::string> inconsistent;
  // A file that is not ready does not end the loop, since the others need their looks recorded in
  // this turn too. An empty `why` after the loop means that the whole set passed.
  for (Candidate& c : found) {
    if (c.claimed) continue;
    if (::stat(c.path.c_str(), &c.st) != 0) {
      why = c.name + " went away while being looked at";
      continue;
    }
    auto it = looks_.find(c.path);
    if (it == looks_.end() || !Unchanged(it->second.st, c.st)) {
      // Replacing the look restarts both the settle time and the inconsistency limit. An unchanged
      // file keeps its first `seen`: first seen at 0 ms, it still waits at 600 ms and goes on at
      // 1000 ms, past the 900 ms of kSettle.
      looks_[c.path] = Look{c.st, now, false, {}};
      if (why.empty()) why = c.name + " is new or changed since the last look";
      continue;
    }
    Look& look = it->second;
    if (now - look.seen < kSettle) {
      if (why.empty()) why = c.name + " changed too recently";
      continue;
    }
    try {
      c.file = OsFile::Open(c.path, true, false);
    } catch (const std::exception&) {
      if (why.empty()) why = c.name + " is in use";
      continue;
    }
    struct stat held;
    // The path may have come to name another file between `stat` and the open, so the opened
    // descriptor itself is compared with what was looked at.
    if (::fstat(c.file.Fd(), &held) != 0 || !Unchanged(held, c.st)) {
      c.file.Close();
      if (why.empty()) why = c.name + " changed while being opened";
      continue;
    }
    if (IsTableName(c.name)) {
      std::string problem = TableShapeProblem(c.file, c.st.st_size);
      if (!problem.empty()) {
        // Only the first disagreement sets the start time. Noted at 10 s, the file still waits at
        // 69 s and is set aside at 70 s.
        if (!look.inconsistent) {
          look.inconsistent = true;
          look.inconsistent_since = now;
        }
        if (now - look.inconsistent_since >= kInconsistentLimit) inconsistent = problem;
        if (why.empty()) why = c.name + ": " + problem;
        continue;
      }
      look.inconsistent = false;
    }
  }
  for (const Candidate& c : found) claim.names.push_back(c.name);

  // Tested before `why`, so a table past its limit is moved aside even if another file of the set
  // is still waiting; the whole set goes with it.
  if (inconsistent) {
    std::vector<std::string> paths;
    for (Candidate& c : found) paths.push_back(c.path);
    for (Candidate& c : found) looks_.erase(c.path);
    claim.verdict = Verdict::kSetAside;
    claim.why = *inconsistent + " and stayed so";
    MoveAside(folder, claim.names, paths, claim.why);
    return claim;
  }
  if (!why.empty()) {
    claim.verdict = Verdict::kWaiting;
    claim.why = why;
    return claim;
  }

  // Claimed under the exclusive opens: no program that respects them can open the files in
  // between, and each work file is checked to be the very file that was looked at.
  std::vector<std::pair<std::string, std::string>> renamed;  // (work path, own path)
  // Gives back only the names taken in this call; files claimed by an earlier turn are not in
  // `renamed` and keep their work names.
  auto undo = [&] {
    for (auto& [work, own] : renamed) ::rename(work.c_str(), own.c_str());
  };
  for (Candidate& c : found) {
    if (c.claimed) {
      claim.paths.push_back(c.path);
      continue;
    }
    const std::string work = JoinPath(folder, kClaimPrefix + c.name);
    struct stat after;
    if (::rename(c.path.c_str(), work.c_str()) != 0) {
      undo();
      claim.verdict = Verdict::kWaiting;
      claim.why = c.name + " cannot be renamed to its work name";
      return claim;
    }
    // Recorded before the identity check, so that `undo` covers this file as well when the check
    // fails.
    renamed.emplace_back(work, c.path);
    if (::stat(work.c_str(), &after) != 0 || !SameFile(after, c.st)) {
      undo();
      claim.verdict = Verdict::kWaiting;
      claim.why = c.name + " was replaced while being taken";
      return claim;
    }
    c.file.Renamed(work);
    claim.paths.push_back(work);
  }
  // Looks are kept under the own path; left in place, they would keep Pending() true after the
  // claim.
  for (const Candidate& c : found) looks_.erase(c.path);
  claim.verdict = Verdict::kClaimed;
  return claim;
}

void TIncomingFiles::Finish(const Claim& claim, const std::string& done) {
  DeleteFilesNobodyHolds(claim.paths, Joined(claim.names) + ": " + done);
  WriteStatus(kLogSource, Joined(claim.names) + ": " + done);
}

void TIncomingFiles::SetAside(const Claim& claim, const std::string& why) {
  // Take fills `paths` only for kClaimed, so any other claim ends here, before `front()` is called
  // on an empty vector.
  if (claim.paths.empty()) return;
  MoveAside(DirName(claim.paths.front()), claim.names, claim.paths, why);
}

// `names` and `paths` run in parallel. Targets are built from the own name, so a claimed file
// loses its "~kv-" prefix. Take calls this with `mutex_` held, so it must not lock it.
void TIncomingFiles::MoveAside(const std::string& folder, const std::vector<std::string>& names,
                               const std::vector<std::string>& paths, const std::string& why) {
  const std::string stamp = StampForName(Now());
  std::vector<std::string> moved;
  for (size_t i = 0; i < paths.size() && i < names.size(); ++i) {
    std::string target = names[i] + ".bad-" + stamp;
    // `rename` would silently replace an existing file, so a free name is sought first: after
    // "<name>.bad-<stamp>" come "-2", "-3" and so on.
    for (int n = 2; FileExistsCi(JoinPath(folder, target)); ++n) {
      target = names[i] + ".bad-" + stamp + "-" + std::to_string(n);
    }
    if (::rename(paths[i].c_str(), JoinPath(folder, target).c_str()) == 0) {
      moved.push_back(target);
    } else {
      // A failed move is noted in the list and the loop goes on, so the remaining files are still
      // moved and the log line accounts for each one.
      moved.push_back("(not moved: " + std::string(std::strerror(errno)) + ")");
    }
  }
  WriteStatus(kLogSource, Joined(names) + ": " + why + "; set aside as " + Joined(moved));
}

}  // namespace kelvane
