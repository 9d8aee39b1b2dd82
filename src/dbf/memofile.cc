/*
 * Reads, stores and empties texts kept in 512-byte blocks, with the number of the next free block
 * in the file's first four bytes. Read and Length share one scan for the terminator. A store takes
 * the file lock, measures the old text, and then either overwrites its blocks or takes new ones by
 * moving the next-free number on. Failures surface as ETableError.
 */
#include "dbf/memofile.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbf/dbftypes.h"
#include "dbf/tableerror.h"
#include "platform/filenames.h"

namespace kelvane {

void MemoFile::Open(const std::string& path, bool shared, bool writable) {
  // The resolved path is what gets opened, while the error names the path the caller gave.
  std::string real = ResolvePath(path);
  if (!FileExistsCi(real)) {
    throw ETableError(TableMessage("File %s could not be found", {path}));
  }
  file_.Open(real, shared, writable);
}

void MemoFile::ReadError() const {
  throw ETableError(TableMessage("Error on Read of file %s", {file_.Path()}));
}

void MemoFile::WriteError() const {
  throw ETableError(TableMessage("Error writing to %s", {file_.Path()}));
}

size_t MemoFile::Scan(uint32_t block, std::string* out) {
  if (out) out->clear();
  if (block == 0) return 0;
  char buf[kMemoBlockSize];
  uint64_t offset = static_cast<uint64_t>(block) * kMemoBlockSize;
  size_t length = 0;
  // The cap bounds the scan: 65520 is 127 full blocks plus 496 bytes, so the 128th read counts at
  // most 496. Reaching the cap without a terminator returns that length and raises no error.
  while (length < kMaxMemoLength) {
    int64_t got = file_.File().ReadAt(offset + length, buf, sizeof buf);
    if (got <= 0) ReadError();  // past the end, or a memo without its terminator
    size_t n = std::min<size_t>(static_cast<size_t>(got), kMaxMemoLength - length);
    const void* end = std::memchr(buf, kDbfEof, n);
    size_t take = end ? static_cast<size_t>(static_cast<const char*>(end) - buf) : n;
    if (out) out->append(buf, take);
    length += take;
    if (end) break;
  }
  return length;
}

void MemoFile::Read(uint32_t block, std::string& out) { Scan(block, &out); }

size_t MemoFile::Length(uint32_t block) { return Scan(block, nullptr); }

uint32_t MemoFile::ReadNextFree() {
  uint8_t b[4];
  // Fewer than four bytes, as in an empty file, counts as a read error.
  if (file_.File().ReadAt(0, b, 4) != 4) ReadError();
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void MemoFile::WriteNextFree(uint32_t next) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(next >> (8 * i));
  if (!file_.File().WriteAt(0, b, 4)) WriteError();
}

uint32_t MemoFile::Write(uint32_t old_block, std::string_view text, LockRange lock) {
  if (text.empty() && old_block == 0) return 0;  // nothing to store, nothing to clear
  if (!file_.LockWithRetries(lock)) {
    throw ETableError(TableMessage("Can not Lock file %s", {file_.Path()}));
  }
  // Unlocks on every way out, exceptions included. An Unlock error is swallowed because a throw
  // from a destructor during unwinding would end the program.
  struct Release {
    DiskFile& f;
    ~Release() {
      try {
        f.Unlock();
      } catch (...) {
      }
    }
  } release{file_};

  size_t old_blocks = 0;
  if (old_block != 0) {
    // An unreadable old memo is not reused: the text goes to new blocks.
    try {
      old_blocks = (Length(old_block) + kMemoBlockSize - 1) / kMemoBlockSize;
    } catch (const ETableError&) {
      old_blocks = 0;
    }
  }
  // Two terminator bytes are counted in: 510 bytes of text fit one block, 511 need two.
  size_t new_blocks = (text.size() + 2 + kMemoBlockSize - 1) / kMemoBlockSize;
  uint32_t first = old_block;
  if (old_block == 0 || new_blocks > old_blocks) {
    first = ReadNextFree();
    if (first == 0) first = 1;  // never write over the header block
    uint64_t next = static_cast<uint64_t>(first) + new_blocks;
    if (next > 0xFFFFFFFFull) WriteError();
    // The header moves on before the text is written, so if that write fails the blocks stay
    // reserved and no later memo is given them.
    WriteNextFree(static_cast<uint32_t>(next));
  }
  std::vector<char> data(new_blocks * kMemoBlockSize, 0);
  std::memcpy(data.data(), text.data(), text.size());
  data[text.size()] = kDbfEof;
  data[text.size() + 1] = kDbfEof;
  if (!file_.File().WriteAt(static_cast<uint64_t>(first) * kMemoBlockSize, data.data(),
                            data.size())) {
    WriteError();
  }
  // An emptied memo still gets its terminators written, but the field is told 0.
  return text.empty() ? 0 : first;
}

void MemoFile::WriteTableName(std::string_view base) {
  char name[9] = {};
  std::memcpy(name, base.data(), std::min<size_t>(base.size(), 8));
  if (!file_.File().WriteAt(8, name, sizeof name)) WriteError();
}

void MemoFile::Zap() {
  RequireNotOpenElsewhere(file_.Path());
  // Starts zeroed, so a header block shorter than 512 bytes is filled out with zeros; bytes from 4
  // on, the table name among them, are kept.
  char header[kMemoBlockSize] = {};
  if (file_.File().ReadAt(0, header, sizeof header) < 0) ReadError();
  header[0] = 1, header[1] = header[2] = header[3] = 0;
  if (!file_.File().WriteAt(0, header, sizeof header)) WriteError();
  if (!file_.File().Truncate(kMemoBlockSize)) {
    throw ETableError(TableMessage("Error in Truncate of file %s", {file_.Path()}));
  }
}

void MemoFile::Flush() {
  if (file_.IsOpen() && file_.Writable() && !file_.File().Sync()) {
    throw ETableError(TableMessage("Error on Flush for file %s", {file_.Path()}));
  }
}

}  // namespace kelvane
