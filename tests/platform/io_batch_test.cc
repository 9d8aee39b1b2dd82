// A batch of reads gives what plain reads give, through the ring or without it (run the tests
// with KELVANE_IO_URING=off for the latter): whole reads, short ones at the end of the file,
// none past it, and an error.

#include "platform/io_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbf/testutil.h"

namespace kelvane {
namespace {

using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

struct Fd {
  int fd;
  explicit Fd(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(IoBatchTest, ReadsGiveWhatPlainReadsGive) {
  TempDir dir;
  const std::string path = dir / "T.NTX";
  WriteBytes(path, {'a', 'b', 'c', 'd', 'e', 'f'});
  Fd f(path, O_RDONLY);
  ASSERT_GE(f.fd, 0);
  struct Case {
    int fd;
    uint64_t offset;
    size_t length;
    int64_t result;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {f.fd, 0, 4, 4, "abcd"},  // whole
      {f.fd, 4, 4, 2, "ef"},    // short at the end of the file
      {f.fd, 6, 1, 0, ""},      // at the end
      {f.fd, 100, 1, 0, ""},    // past it
      {-1, 0, 1, -1, ""},       // refused
  };
  std::vector<std::string> room(cases.size(), std::string(8, '\0'));
  std::vector<IoRequest> requests;
  for (size_t i = 0; i < cases.size(); ++i) {
    requests.push_back(IoRequest{cases[i].fd, cases[i].offset, room[i].data(), cases[i].length});
  }
  const uint64_t enters = BatchedIoEnterCount();
  ReadBatch(requests.data(), requests.size());
  EXPECT_EQ(BatchedIoEnterCount() > enters, BatchedIoInUse());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].result, cases[i].result);
    if (requests[i].result > 0) {
      EXPECT_EQ(room[i].substr(0, static_cast<size_t>(requests[i].result)), cases[i].bytes);
    }
  }
}

}  // namespace
}  // namespace kelvane
