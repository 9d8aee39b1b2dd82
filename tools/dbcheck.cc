// dbcheck TABLE.DBF [INDEX.NTX ...]
//
// Checks a table of a shop's data folder and the index files named after it (see
// dbf/dbcheck.h for what is checked) and prints a report. Exit status 0 when everything is
// sound, 1 when a fault was found, 2 for a wrong command line. The files are opened shared and
// read-only, so the check can run while the terminals work; faults seen then may be changes in
// flight, and a second run tells.

#include "dbf/dbcheck.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: dbcheck TABLE.DBF [INDEX.NTX ...]\n"
    "Checks a table (header, records, end mark, memo blocks) and the named index files (every\n"
    "record's key once, in order) and prints a report. Files are opened shared and read-only.\n"
    "Exit status: 0 sound, 1 a fault found, 2 a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::string> indexes(argv + 2, argv + argc);
  kelvane::DbCheck::Report report = kelvane::DbCheck::Check(argv[1], indexes);
  std::fputs(report.Text().c_str(), stdout);
  return report.Sound() ? 0 : 1;
}
