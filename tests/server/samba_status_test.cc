// Reading smbstatus's answer, running it safely, and the open-file check built on both, with a
// stand-in smbstatus (a script) so that no Samba is needed.

#include "server/samba_status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/foreign_open.h"
#include "platform/osfile.h"
#include "support/temp_dir.h"

namespace kelvane {
namespace {

TEST(SmbStatusJson, ReadsTheOpenFilesOrRefusesTheText) {
  const std::string open_one = R"({"timestamp": "t", "version": "4.17.12-Debian",
    "smb_conf": "/etc/samba/smb.conf", "open_files": {
      "/srv/pos/ITEMS.DBF": {"service_path": "/srv/pos", "filename": "ITEMS.DBF",
        "fileid": {"devid": 65024, "inode": 10961234, "extid": 0}, "num_pending_deletes": 0,
        "opens": {"123/1": {"sharemode": {"text": "RW"}}}},
      "/srv/pos/Table/X.NTX": {"service_path": "/srv/pos", "filename": "Table/X.NTX",
        "opens": {}}}})";
  struct Case {
    std::string name, json;
    bool readable;
    std::vector<std::string> paths;
  } cases[] = {
      {"two files", open_one, true, {"/srv/pos/ITEMS.DBF", "/srv/pos/Table/X.NTX"}},
      {"nothing open", R"({"version": "4", "smb_conf": "c", "open_files": {}})", true, {}},
      {"no client yet", R"({"timestamp": "t", "version": "4", "smb_conf": "c"})", true, {}},
      {"not json", "locking.tdb not initialised", false, {}},
      {"cut short", open_one.substr(0, open_one.size() / 2), false, {}},
      {"other json", R"({"sessions": {}})", false, {}},
      {"list", R"([1, 2])", false, {}},
      {"files not an object", R"({"version": "4", "smb_conf": "c", "open_files": []})", false, {}},
      {"empty", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = ParseSmbStatusOpenFiles(c.json);
    ASSERT_EQ(files.has_value(), c.readable);
    if (!files) continue;
    std::vector<std::string> paths;
    for (const SmbOpenFile& f : *files) paths.push_back(f.path);
    EXPECT_EQ(paths, c.paths);
  }
  auto files = ParseSmbStatusOpenFiles(open_one);
  ASSERT_TRUE(files);
  EXPECT_TRUE((*files)[0].has_id);
  EXPECT_EQ((*files)[0].devid, 65024u);
  EXPECT_EQ((*files)[0].inode, 10961234u);
  EXPECT_FALSE((*files)[1].has_id);
}

TEST(RunProgram, ArgumentsAsGivenOutputKeptTimeBounded) {
  // Arguments reach the program as they are: no shell splits or expands them.
  ProgramRun run = RunProgram({"/bin/echo", "a b", "$HOME", ";", "*"}, 5000, 1 << 20);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.output, "a b $HOME ; *\n");

  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exit 3"}, 5000, 1 << 20).exit_status, 3);
  EXPECT_FALSE(RunProgram({"/nonexistent/smbstatus"}, 5000, 1 << 20).started);

  // A program that hangs, even one whose child keeps the output open, is ended at the limit.
  const auto start = std::chrono::steady_clock::now();
  run = RunProgram({"/bin/sh", "-c", "sleep 30 & sleep 30"}, 300, 1 << 20);
  EXPECT_TRUE(run.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  run = RunProgram({"/bin/sh", "-c", "head -c 100000 /dev/zero"}, 5000, 1000);
  EXPECT_TRUE(run.truncated);
}

class SmbOpenFileCheckTest : public ::testing::Test {
 protected:
  // A stand-in smbstatus that prints the file `answer` (and records its arguments).
  void SetUp() override {
    script_ = dir_ / "smbstatus";
    std::ofstream(script_) << "#!/bin/sh\necho \"$@\" >> " << (dir_ / "args") << "\ncat "
                           << (dir_ / "answer") << "\nexit $(cat " << (dir_ / "status")
                           << " 2>/dev/null || echo 0)\n";
    ::chmod(script_.c_str(), 0755);
    table_ = dir_ / "ITEMS.DBF";
    std::ofstream(table_) << "x";
  }
  void Answer(const std::string& text) { std::ofstream(dir_ / "answer") << text; }
  std::string OpenFilesOf(const std::string& path) {
    struct stat st;
    ::stat(path.c_str(), &st);
    return R"({"version": "4.17", "smb_conf": "c", "open_files": {")" + path +
           R"(": {"service_path": "/elsewhere", "filename": "ITEMS.DBF", "fileid": {"devid": )" +
           std::to_string(st.st_dev) + R"(, "inode": )" + std::to_string(st.st_ino) + "}}}}";
  }
  SmbOpenFileCheck::Options Options() {
    SmbOpenFileCheck::Options o;
    o.smbstatus = script_;
    o.smb_conf = dir_ / "smb.conf";
    o.max_age_ms = 0;
    o.log = [this](const std::string& line) { log_.push_back(line); };
    return o;
  }

  TempDir dir_;
  std::string script_, table_;
  std::vector<std::string> log_;
};

TEST_F(SmbOpenFileCheckTest, AFileOpenToSambaIsInUseForAnExclusiveOpen) {
  SmbOpenFileCheck check(Options());
  Answer(OpenFilesOf(table_));
  // Matched by device and inode: the share's path may differ from ours.
  EXPECT_EQ(check.Check(table_), ForeignOpen::kOpen);
  std::ofstream(dir_ / "OTHER.DBF") << "y";
  EXPECT_EQ(check.Check(dir_ / "OTHER.DBF"), ForeignOpen::kNotOpen);
  std::string args;
  std::getline(std::ifstream(dir_ / "args"), args);
  EXPECT_EQ(args, "-s " + (dir_ / "smb.conf") + " --json -L");

  SetForeignOpenCheck([&check](const std::string& p) { return check.Check(p); });
  EXPECT_THROW(OsFile::Open(table_, true, false), ESharingViolation);
  EXPECT_THROW(OsFile::Create(table_), ESharingViolation);  // an existing file is not replaced
  EXPECT_NO_THROW(OsFile::Open(table_, true, true));        // shared opens are not asked
  EXPECT_NO_THROW(OsFile::Create(dir_ / "NEW.NTX"));        // nor is a new file
  std::ifstream kept(table_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "x");
  Answer(R"({"version": "4.17", "smb_conf": "c", "open_files": {}})");
  EXPECT_NO_THROW(OsFile::Open(table_, true, false));
  SetForeignOpenCheck(nullptr);
  EXPECT_EQ(log_, std::vector<std::string>{});
}

// No answer from Samba is no leave to go ahead: the exclusive open is refused with a line that
// says why, the status log tells the failure once, and a readable answer counts again at once.
TEST_F(SmbOpenFileCheckTest, AnUnknownAnswerRefusesTheExclusiveOpenAndIsLoggedOnce) {
  struct Case {
    std::string name, answer, status, log;
  } cases[] = {
      {"not json", "smbstatus: garbage {", "0", "gave no readable answer"},
      // Not root: a JSON head without the open files, and exit status 1.
      {"not root", R"({"timestamp": "t", "version": "4.17", "smb_conf": "c"})", "1",
       "ended with exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    SmbOpenFileCheck check(Options());
    Answer(c.answer);
    std::ofstream(dir_ / "status") << c.status;
    EXPECT_EQ(check.Check(table_), ForeignOpen::kUnknown);
    SetForeignOpenCheck([&check](const std::string& p) { return check.Check(p); });
    try {
      OsFile::Open(table_, true, false);
      ADD_FAILURE() << "opened alone without an answer from Samba";
    } catch (const ESharingViolation& e) {
      const std::string said = table_ +
                               ": in use, as far as can be told: Samba gave no answer whether a "
                               "terminal on the share has it open, so it is left alone";
      EXPECT_EQ(std::string(e.what()).substr(0, said.size()), said);
    }
    EXPECT_THROW(OsFile::Create(table_), ESharingViolation);
    SetForeignOpenCheck(nullptr);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_NE(log_[0].find(c.log), std::string::npos) << log_[0];

    // A readable answer again is used at once.
    Answer(OpenFilesOf(table_));
    std::ofstream(dir_ / "status") << "0";
    EXPECT_EQ(check.Check(table_), ForeignOpen::kOpen);
  }
}

TEST_F(SmbOpenFileCheckTest, TheAnswerCanComeFromTheServiceSocket) {
  const std::string path = dir_ / "smbstatus.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const std::string answer = OpenFilesOf(table_);
  std::thread service([&] {  // as systemd's Accept=yes service: one answer per connection
    int c = ::accept(listener, nullptr, nullptr);
    size_t done = 0;
    while (c >= 0 && done < answer.size()) {
      ssize_t n = ::write(c, answer.data() + done, std::min<size_t>(100, answer.size() - done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(c);
  });
  SmbOpenFileCheck::Options o = Options();
  o.smbstatus = "/nonexistent/smbstatus";  // not run: the socket answers
  o.socket = path;
  SmbOpenFileCheck check(o);
  EXPECT_EQ(check.Check(table_), ForeignOpen::kOpen);
  service.join();
  ::close(listener);
  EXPECT_EQ(log_, std::vector<std::string>{});

  // Nobody listening: unknown, said once.
  ::unlink(path.c_str());
  SmbOpenFileCheck gone(o);
  EXPECT_EQ(gone.Check(table_), ForeignOpen::kUnknown);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("Cannot connect to " + path), std::string::npos) << log_[0];
}

// Only "open" is kept for the answer's age: a file found open a moment ago still counts as open,
// but a file that was not open is asked about afresh at every check, so a terminal that opened
// it since is seen.
TEST_F(SmbOpenFileCheckTest, OnlyAnAnswerThatAFileIsOpenIsKept) {
  SmbOpenFileCheck::Options o = Options();
  o.max_age_ms = 60000;
  SmbOpenFileCheck check(o);
  const std::string other = dir_ / "OTHER.DBF";
  std::ofstream(other) << "y";
  const std::string none = R"({"version": "4.17", "smb_conf": "c", "open_files": {}})";
  Answer(OpenFilesOf(table_));
  EXPECT_EQ(check.Check(table_), ForeignOpen::kOpen);
  Answer(none);
  EXPECT_EQ(check.Check(table_), ForeignOpen::kOpen);  // the first answer still says so
  EXPECT_EQ(check.Check(other), ForeignOpen::kNotOpen);
  Answer(OpenFilesOf(other));
  EXPECT_EQ(check.Check(other), ForeignOpen::kOpen);
  std::ifstream args(dir_ / "args");
  std::string line;
  int asked = 0;
  while (std::getline(args, line)) ++asked;
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace kelvane
