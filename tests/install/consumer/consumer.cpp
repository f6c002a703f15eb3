// SPDX-License-Identifier: Apache-2.0
// A host program of an installed KestCipher: a default-key round trip through the library.
#include <KestCipher.h>

#include <iostream>

int main() {
  const std::string c = KestAESCipher::encrypt("installed");
  const bool ok = !c.empty() && KestAESCipher::decrypt(c) == "installed";
  std::cout << (ok ? "consumer ok" : "consumer FAILED") << "\n";
  return ok ? 0 : 1;
}
