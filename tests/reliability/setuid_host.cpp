// SPDX-License-Identifier: Apache-2.0
// A host for the set-user-ID test: encrypts one probe under the dynamic key and under the
// default key and exits 0 when the two agree (no installation was loaded), 3 when they differ
// (the installation KEST_ROOT names was). With --version it only exits 0, so that a staged copy
// can be tried.
#include <KestCipher.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return 0;
  const std::string probe = "probe of the dynamic key";
  return KestAESCipher::encryptEx(probe) == KestAESCipher::encrypt(probe) ? 0 : 3;
}
