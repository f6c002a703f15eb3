// SPDX-License-Identifier: Apache-2.0
// Shared pieces of the fuzz targets: a scratch installation tree that lives for the whole
// fuzzing process, file writing, and the property check that stops the run with a report.
// Single-threaded use (libFuzzer calls a target from one thread). Wipes nothing: every value a
// target handles is fuzz data or test material.
#ifndef KEST_FUZZ_FUZZ_SUPPORT_H
#define KEST_FUZZ_FUZZ_SUPPORT_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/installation.h"

namespace kest_fuzz {

// Stops the run when a property does not hold; libFuzzer saves the input as a crash.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property does not hold: %s\n", what);
    std::abort();
  }
}

// The test suite's installation tree, in /dev/shm when there is one (to keep the per-input
// file writes cheap), made active at once and removed when the process ends.
class ScratchTree : public kest_test::TempInstallation {
 public:
  ScratchTree() : TempInstallation(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "") {
    activate();
  }
  static void remove(const std::string& path) { ::unlink(path.c_str()); }
};

// The whole of a small file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The passphrase of the fuzz installation's crypto.cfg, and the password of the committed test
// key fuzz/keys/fuzz_rsa.pem (test material only; it protects nothing).
inline constexpr char kInstallationPassphrase[] = "fuzz installation passphrase";
inline constexpr char kTestKeyPassword[] = "fuzz-only-test-password";

}  // namespace kest_fuzz

#endif  // KEST_FUZZ_FUZZ_SUPPORT_H
