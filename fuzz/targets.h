#pragma once
// The bodies of the fuzz targets. Each takes one input of arbitrary bytes, feeds it to one of
// the server's parsers the way the server does, and returns 0. A fault shows as a sanitizer
// report, an exception the parser does not document, or a failed FuzzCheck (which aborts).
//
// The libFuzzer programs (fuzz_main.cc, one per target) and the regression replay test of the
// normal suite (tests/fuzz) call the same functions, so an input kept under
// fuzz/regressions/<name>/ runs through exactly the code the fuzzer ran.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvane::fuzz {

// Bytes arriving on a request connection: byte 0 sets the size of the pieces they arrive in,
// the rest is what the terminal sent. Every complete request goes through the request
// context's operations as a handler would use them.
int FuzzRequest(const uint8_t* data, size_t size);
// An expression text compiled and evaluated (as a value, an index key and a filter) against a
// fixed record; byte 0 holds the compile options and which record values are used.
int FuzzExpr(const uint8_t* data, size_t size);
// A table and its memo file: bytes 0-1 (little-endian) give the length of the DBF part, which
// follows; the rest is the DBT. The table is opened, scanned both ways and every field read.
int FuzzDbf(const uint8_t* data, size_t size);
// An INI file's text, parsed, queried, changed and written back.
int FuzzIni(const uint8_t* data, size_t size);
// The text of a request block, served by the DBF service against two small tables.
int FuzzDbfCmd(const uint8_t* data, size_t size);
// An NTX index file of arbitrary bytes beside a valid table of kNtxRecords records (written
// once per process; record i holds NAME "ITEM" + the three digits of (i x 37) mod 1000, QTY
// (i x 13) mod 200 - 100 and DAY 1 January 2026 + i days). The index is opened, walked both
// ways, sought, changed by record writes (deletes and inserts, with splits), walked again and
// checked by DbCheck.
int FuzzNtx(const uint8_t* data, size_t size);
inline constexpr int kNtxRecords = 100;

struct FuzzTarget {
  std::string_view name;  // also the folder under fuzz/regressions
  int (*run)(const uint8_t* data, size_t size);
};

inline constexpr FuzzTarget kFuzzTargets[] = {
    {"request", FuzzRequest},
    {"expr", FuzzExpr},
    {"dbf", FuzzDbf},
    {"ini", FuzzIni},
    {"dbfcmd", FuzzDbfCmd},
    {"ntx", FuzzNtx},
};

// Aborts with `what` on standard error when `ok` is false: a broken invariant is a finding.
void FuzzCheck(bool ok, const char* what);

// One scratch folder per process, removed at exit. In memory (/dev/shm) when there is one:
// rewriting a file on disk thousands of times a second waits on the file system's flushes.
const std::string& ScratchFolder();
// Writes `bytes` as the whole file `path` (a failure is a failed check).
void WriteWhole(const std::string& path, std::string_view bytes);

}  // namespace kelvane::fuzz
