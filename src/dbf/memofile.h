#pragma once
// The DBT memo file of an open table (dBase III / Clipper layout).
//
// Blocks of 512 bytes. Block 0 is the header: bytes 0-3 the next free block (little-endian),
// from byte 8 the table's base file name, the rest zero. A memo starts at the beginning of its
// first block and runs over consecutive blocks; it ends with 0x1A 0x1A and the rest of its last
// block is zero. Its length is found by scanning to the first 0x1A, at most 65,520 bytes. The
// table stores the first block number as a 10-character right-aligned number; 0 means no memo.
// New memos (and memos that grow past their old blocks) are put at the end of the file; freed
// blocks are never reused.

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/diskfile.h"

namespace kelvane {

class MemoFile {
 public:
  static constexpr size_t kMaxMemoLength = 65520;

  MemoFile() = default;
  MemoFile(const MemoFile&) = delete;
  MemoFile& operator=(const MemoFile&) = delete;

  // Opens an existing memo file with the table's switches. A missing file raises ETableError
  // "File <name> could not be found".
  void Open(const std::string& path, bool shared, bool writable);

  // The memo starting at `block` (0: none, empty text). A block past the end of the file, or a
  // memo that reaches the end of the file without its 0x1A, raises "Error on Read of file".
  void Read(uint32_t block, std::string& out);
  size_t Length(uint32_t block);

  // Stores `text` as the memo that now starts at `old_block` (0 when the field has none), under
  // the memo file lock `lock` (retried; "Can not Lock file <name>" when it cannot be had).
  // Returns the block number the field must hold (0 for an empty text).
  uint32_t Write(uint32_t old_block, std::string_view text, LockRange lock);

  // Names the memo file's table in its header block: `base` cut to 8 characters in the 9
  // zero-filled bytes 8-16 (a memo file given a new name, as Pack's copy is).
  void WriteTableName(std::string_view base);
  // Empties the memo file: next free block 1, cut to the header block. REQUIRES: exclusive.
  void Zap();
  void Flush();
  bool Close() { return file_.Close(); }

  DiskFile& File() { return file_; }
  const std::string& Path() const { return file_.Path(); }
  bool Writable() const { return file_.IsOpen() && file_.Writable(); }

 private:
  // Scans the memo at `block`; with `out` its bytes are kept.
  size_t Scan(uint32_t block, std::string* out);
  uint32_t ReadNextFree();
  void WriteNextFree(uint32_t next);
  [[noreturn]] void ReadError() const;
  [[noreturn]] void WriteError() const;

  DiskFile file_;
};

}  // namespace kelvane
