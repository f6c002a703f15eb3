// SPDX-License-Identifier: Apache-2.0
// The VmFlags the kernel shows for the mapping that holds an address (/proc/self/smaps): how
// the page tests see MADV_DONTDUMP ("dd"), MADV_WIPEONFORK ("wf") and mlock ("lo").
#ifndef KEST_TESTS_VM_FLAGS_H
#define KEST_TESTS_VM_FLAGS_H

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace kest_test {

// The VmFlags of the mapping that holds p, each flag followed by a space ("" when no mapping
// holds it), so that a test can look for " dd " in " " + vmFlagsOf(p).
inline std::string vmFlagsOf(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= address && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

}  // namespace kest_test

#endif  // KEST_TESTS_VM_FLAGS_H
