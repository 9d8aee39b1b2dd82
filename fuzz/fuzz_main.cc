// The libFuzzer entry point of one target; KELVANE_FUZZ_ENTRY names the target's body.

#include <cstddef>
#include <cstdint>

#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return kelvane::fuzz::KELVANE_FUZZ_ENTRY(data, size);
}
