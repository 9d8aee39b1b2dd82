#pragma once
// Reads of several files handed to the system together.
//
// An append to a table with its index files open shared starts every index update with a read
// of the index's header and a check of the file's size (another program's change drops the
// pages the index keeps), and on this kind of virtual machine each system call costs
// microseconds. A batch goes through the calling thread's io_uring instead: one io_uring_enter
// submits every read of the batch and waits until all are done. Reads of cached pages complete
// inside that call, on the calling thread.
//
// Writes are not batched: buffered writes on ext4 cannot be made without blocking, so io_uring
// hands them to worker threads, and waking a worker on the other, idle processor and being woken
// back cost more than the plain writes (bench/README.md, "NTX indexes").
//
// Where io_uring cannot be had (an older kernel, a seccomp filter, the sysctl
// kernel.io_uring_disabled, a ring that failed once) or KELVANE_IO_URING=off is set in the
// environment, each read is a plain pread, one after the other; callers see no difference but
// the number of system calls.
//
// Results have OsFile::ReadAt's meaning: the bytes read (fewer only at the end of the file) or
// -1. Whatever the ring left undone (a short read, an error, a read it never took) is done again
// with plain calls from where it stopped, so an error the caller sees is the answer of a plain
// call, as without the ring. A read that the ring answers with 0 bytes met the end of the file
// and is not asked again.
//
// One ring per thread, made on first use and closed with the thread; no polling thread, no
// timed waits. A child process made by fork leaves the ring it inherited alone and makes its own.

#include <cstddef>
#include <cstdint>

namespace kelvane {

struct IoRequest {
  int fd = -1;
  uint64_t offset = 0;
  void* data = nullptr;  // room for the bytes read
  size_t length = 0;
  int64_t result = 0;  // after the call: bytes read, or -1 with errno as the plain read left it
};

// Runs the reads, in no particular order; every one is done when the call returns.
void ReadBatch(IoRequest* requests, size_t n);

// Whether this thread's batches go through io_uring (sets the ring up when not tried yet).
bool BatchedIoInUse();
// io_uring_enter calls this thread made for batches: for tests.
uint64_t BatchedIoEnterCount();

}  // namespace kelvane
