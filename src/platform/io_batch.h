#pragma once
// Reads and writes of several files handed to the system together.
//
// An append to a table with its index files open shared makes a few small reads and writes on
// every index file under that file's lock, and on this kind of virtual machine each system call
// costs microseconds. A batch goes through the calling thread's io_uring instead: one
// io_uring_enter submits every request of the batch and waits until all are done.
//
// Where io_uring cannot be had (an older kernel, a seccomp filter, the sysctl
// kernel.io_uring_disabled, a ring that failed once) or KELVANE_IO_URING=off is set in the
// environment, each request is a plain pread or pwrite, one after the other; callers see no
// difference but the number of system calls.
//
// Results have OsFile's meaning: a read gives the bytes read (fewer only at the end of the
// file) or -1, a write its whole length or -1. Whatever the ring left undone (a short transfer,
// an error, a request it never took) is done again with plain calls from where it stopped, so
// an error the caller sees is the answer of a plain call, as without the ring. A read that the
// ring answers with 0 bytes met the end of the file and is not asked again.
//
// Requests run in no particular order, except a run of requests joined by `then`: each of those
// starts only when the one before it is done, and when one fails for good the rest of the run
// is not made (their result is -1), as a sequence of plain calls that stops at the first error
// would leave the file. Buffered writes on ext4 run on the kernel's worker threads of this
// process. A batch never holds two requests on overlapping bytes of one file, except inside one
// run. Every request is done or given up when the call returns.
//
// One ring per thread, made on first use and closed with the thread; no polling thread, no
// timed waits. A child process made by fork leaves the ring it inherited alone and makes its own.

#include <cstddef>
#include <cstdint>

namespace kelvane {

struct IoRequest {
  int fd = -1;
  uint64_t offset = 0;
  void* data = nullptr;  // room for the bytes read, or the bytes to write
  size_t length = 0;
  int64_t result = 0;  // after the call: bytes read or written, or -1 with errno as it was
  bool then = false;   // the next request of the batch follows this one, and only if it succeeds
};

// REQUIRES: no two requests on overlapping bytes of one file; none joined by `then`.
void ReadBatch(IoRequest* requests, size_t n);
// REQUIRES: no two requests on overlapping bytes of one file outside one run of `then`.
void WriteBatch(IoRequest* requests, size_t n);

// Whether this thread's batches go through io_uring (sets the ring up when not tried yet).
bool BatchedIoInUse();
// io_uring_enter calls this thread made for batches: for tests.
uint64_t BatchedIoEnterCount();

}  // namespace kelvane
