// SPDX-License-Identifier: Apache-2.0
// The crypto.cfg files that a rekey or `init --force` replaced, kept so that values stored under
// an older passphrase stay readable: ROOT/etc/conf/crypto.cfg.previous.N for N = 1, 2, ... in the
// order they were replaced, so the highest number is the latest and a number never changes
// meaning. A crypto.cfg.previous without a number (kept by earlier versions of the tool, which
// kept only one) is generation 0, older than every numbered one.
//
// Single-threaded use. Reads directory entries only; wipes nothing.
#ifndef KESTCIPHER_GENERATIONS_H
#define KESTCIPHER_GENERATIONS_H

#include <string>
#include <vector>

namespace kestcipher {

struct KeptGeneration {
  int number = 0;
  std::string path;
};

// The kept generations of root, oldest first; empty when there are none.
std::vector<KeptGeneration> keptGenerations(const std::string& root);

// The path of the crypto.cfg a key name selects: "previous" is the latest kept generation,
// "previous:N" generation N. Throws ToolError naming `option` when root is empty, the name is
// malformed or no such generation is kept.
std::string keptCryptoCfg(const std::string& root, const std::string& keyName,
                          const std::string& option);

// The path the next replaced crypto.cfg is kept under (one past the highest number kept).
std::string nextGenerationPath(const std::string& root);

}  // namespace kestcipher

#endif  // KESTCIPHER_GENERATIONS_H
