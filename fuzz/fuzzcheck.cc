#include <cstdio>
#include <cstdlib>

#include "targets.h"

namespace kelvane::fuzz {

void FuzzCheck(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace kelvane::fuzz
